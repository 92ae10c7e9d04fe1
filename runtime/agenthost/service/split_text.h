// Splitting a text at separator characters, as the plug-in's splitter does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Splits at any of the separator characters; empty items are dropped, as the plug-in's
// splitter does (so "a,,b" is two pieces, "net==x" is the key net with the value x, and
// "/etc//x/" is the parts etc and x).
inline std::vector<std::string> split_text(const std::string& s, std::string_view seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (seps.find(c) != std::string_view::npos) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace corvane
