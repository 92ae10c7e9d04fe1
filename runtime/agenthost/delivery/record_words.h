// Times, durations and alarm kinds as the records and the status say them to people.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// RFC 3339 local time with its offset and milliseconds: "2026-12-25T07:40:02.123+01:00".
std::string rfc3339_time(std::int64_t epoch_ms);
// "45 s", "2 min 5 s", "7 h 59 min", "3 d 4 h": the two largest units, the rest cut off.
std::string duration_words(std::int64_t seconds);
// How long an entry waited before a destination wrote it, in seconds with milliseconds:
// "7.250".
std::string wait_seconds(std::int64_t since_ms, std::int64_t now_ms);
// The host's alarm kind by the pop kind of the policy that shows it: "5" once, "4" repeat,
// "6" always; any other code as it is.
std::string alarm_kind_name(const std::string& code);

}  // namespace corvane
