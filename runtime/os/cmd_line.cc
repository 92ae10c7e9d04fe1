#include "runtime/os/cmd_line.h"

namespace pal::cmd_line {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split(const std::string& cmd_line) {
  std::vector<std::string> out;
  const std::size_t n = cmd_line.size();
  std::size_t i = 0;
  while (i < n && is_blank(cmd_line[i])) ++i;
  if (i == n) return out;

  // The program name: quotes only group, backslashes are plain.
  std::string prog;
  bool quoted = false;
  for (; i < n; ++i) {
    char c = cmd_line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      prog.push_back(c);
    }
  }
  out.push_back(prog);

  // The arguments. Inside quotes, "" gives a literal quote and ends the quoted run.
  for (;;) {
    while (i < n && is_blank(cmd_line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    while (i < n) {
      char c = cmd_line[i];
      if (c == '\\') {
        std::size_t run = 0;
        while (i < n && cmd_line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < n && cmd_line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2) {
            arg.push_back('"');
            ++i;
          }
          // An even run leaves the quote to be read as a delimiter below.
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        ++i;
        if (quoted && i < n && cmd_line[i] == '"') {
          arg.push_back('"');
          ++i;
          quoted = false;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if (is_blank(c) && !quoted) break;
      arg.push_back(c);
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

std::string quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t run = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++run;
      continue;
    }
    if (c == '"') {
      out.append(run * 2 + 1, '\\');
    } else {
      out.append(run, '\\');
    }
    run = 0;
    out.push_back(c);
  }
  out.append(run * 2, '\\');  // so that the closing quote stays a delimiter
  out.push_back('"');
  return out;
}

}  // namespace pal::cmd_line
