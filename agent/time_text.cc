// Time texts of the commands' output.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "agent/commands.h"
#include "runtime/agenthost/delivery/record_words.h"

namespace corvane {

std::string iso_time(std::int64_t epoch_ms) { return rfc3339_time(epoch_ms); }

double nft_duration_s(const std::string& text) {
  double total = 0;
  size_t i = 0;
  if (text.empty()) return -1;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i) return -1;
    const double n = std::strtod(text.substr(i, j - i).c_str(), nullptr);
    size_t k = j;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    const std::string unit = text.substr(j, k - j);
    if (unit == "d") total += n * 86400;
    else if (unit == "h") total += n * 3600;
    else if (unit == "m") total += n * 60;
    else if (unit == "s") total += n;
    else if (unit == "ms") total += n / 1000;
    else return -1;
    i = k;
  }
  return total;
}

}  // namespace corvane
