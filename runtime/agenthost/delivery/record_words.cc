/*
 * Turns epoch milliseconds, spans of time and alarm codes into the short strings that people read,
 * with no state kept between calls.
 */
#include "runtime/agenthost/delivery/record_words.h"

#include <cstdio>
#include <ctime>

namespace corvane {

std::string rfc3339_time(std::int64_t epoch_ms) {
  std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40], zone[8];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);  // "+0100": RFC 3339 wants "+01:00"
  char out[64];
  // The first three characters and the last two of "+0100" give "+01:00".
  std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", buf, static_cast<int>(epoch_ms % 1000), zone, zone + 3);
  return out;
}

std::string duration_words(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  static const Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
  for (size_t i = 0; i < 4; ++i) {
    // 125 s skips days and hours and gives "2 min 5 s". Only the next smaller unit is looked at,
    // and a zero there is dropped: 86405 s is "1 d".
    if (seconds < units[i].size && i < 3) continue;
    std::string out = std::to_string(seconds / units[i].size) + " " + units[i].name;
    const std::int64_t rest = seconds % units[i].size;
    if (i < 3 && rest / units[i + 1].size > 0)
      out += " " + std::to_string(rest / units[i + 1].size) + " " + units[i + 1].name;
    return out;
  }
  return "0 s";
}

std::string wait_seconds(std::int64_t since_ms, std::int64_t now_ms) {
  // A clock set back between the two times gives "0.000", not a negative wait.
  const std::int64_t ms = now_ms > since_ms ? now_ms - since_ms : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

std::string alarm_kind_name(const std::string& code) {
  if (code == "5") return "once";
  if (code == "4") return "repeat";
  if (code == "6") return "always";
  return code;
}

}  // namespace corvane
