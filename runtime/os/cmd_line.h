// Windows-style command lines, which the Os's run_process takes on every backend.
#pragma once

#include <string>
#include <vector>

namespace pal::cmd_line {

// Splits a command line by the Windows rules (double quotes group, 2n backslashes
// before a quote give n backslashes and a quote delimiter, 2n+1 give n and a literal
// quote, "" inside a quoted run gives a literal quote).
std::vector<std::string> split(const std::string& cmd_line);
// Quotes one argument so that split() gives it back unchanged.
std::string quote(const std::string& arg);

}  // namespace pal::cmd_line
