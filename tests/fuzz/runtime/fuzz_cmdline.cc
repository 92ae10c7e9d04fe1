// The Windows command-line rules: any line splits without fault, and quoting arguments
// then splitting the line gives exactly those arguments back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/HProcess.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// "prog" followed by each argument quoted.
std::string line_of(const std::vector<std::string>& args) {
  std::string line = "prog";
  for (const std::string& a : args) line += " " + HCmdLine::quote(a);
  return line;
}

std::vector<std::string> with_prog(const std::vector<std::string>& args) {
  std::vector<std::string> v{"prog"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The input as a command line: whatever it splits into comes back through quoting.
  std::vector<std::string> split = HCmdLine::split(input);
  if (!split.empty()) {
    std::vector<std::string> args(split.begin() + 1, split.end());
    check(HCmdLine::split(line_of(args)) == with_prog(args));
  }

  // The input as arguments separated by NUL bytes (a command line cannot hold a NUL).
  std::vector<std::string> args(1);
  for (char c : input) {
    if (c == '\0')
      args.emplace_back();
    else
      args.back().push_back(c);
  }
  check(HCmdLine::split(line_of(args)) == with_prog(args));
  return 0;
}
