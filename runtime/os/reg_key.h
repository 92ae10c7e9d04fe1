// Registry key paths as the callers give them, with '/' or doubled separators tidied away,
// so that every backend stores and finds a key under one spelling.
#pragma once

#include <string>

namespace pal {

inline std::string normal_reg_key(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

}  // namespace pal
