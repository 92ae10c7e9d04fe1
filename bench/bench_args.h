// The benchmarks' command lines, read alike: --help prints the usage and succeeds; an unknown
// option, a missing value or a count that is not a whole number in range is refused (exit 2),
// never taken for a default.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// A whole number in [lo, hi] and nothing after it.
inline bool parse_count(const char* text, long lo, long hi, int* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

inline int help(const char* usage) {
  std::printf("%s", usage);
  return 0;
}

// Names what was wrong, then the usage, on stderr.
inline int refuse(const char* program, const std::string& why, const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s", program, why.c_str(), usage);
  return 2;
}

}  // namespace bench
