/*
 * Turns a parser's description into advice by matching phrases. After the fixed prefix is cut, the
 * text before the first colon says what was being parsed and selects table rows together with the
 * reason. A repeated definition is handled before the table because its answer needs the name from
 * the message.
 */
#include "runtime/agenthost/config/toml_words.h"

namespace corvane {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The name in the reader's "... 'name'" (a key set twice), or empty.
std::string quoted_name(std::string_view d) {
  const auto end = d.rfind('\'');
  // A quote at index 0 has no partner, and end - 1 would wrap to npos and find that same quote
  // again.
  if (end == std::string_view::npos || end == 0) return "";
  const auto begin = d.rfind('\'', end - 1);
  return begin == std::string_view::npos ? "" : std::string(d.substr(begin + 1, end - begin - 1));
}

}  // namespace

std::string plain_toml_error(std::string_view d) {
  struct Saying {
    std::string_view where, says, plain;
  };
  static const Saying kSayings[] = {
      {"string", "control characters", "a quoted text is not closed on its line: end it with the same quote"},
      {"string", "end-of-file", "a quoted text is not closed: end it with the same quote"},
      {"string", "unknown escape sequence",
       "a '\\' in a \"...\" text starts an escape: write \\\\ for a backslash, or put the text in '...'"},
      {"key-value pair", "expected value", "nothing after '=': write a value (\"text\", a number, true or false)"},
      {"key-value pair", "expected '='", "a key without '=': write key = value"},
      {"key-value pair", "expected a comment or whitespace", "more than a value after '=': one key = value a line"},
      {"value", "could not determine value type",
       "the value is no \"text\", number, true or false: put text in double quotes, as in url = \"http://...\""},
      {"table header", "expected ']'", "a [table] name is not closed: end it with ]"},
      {"array", "", "a [list] is not closed: end it with ] (items separated by ',')"},
      {"inline table", "", "a { table } is not closed on its line: end it with } (items separated by ',')"},
      {"integer", "leading zeroes", "a number may not start with 0"},
      {"root table", "expected keys", "the line does not start with a key: write key = value or [table]"},
  };
  constexpr std::string_view kPrefix = "Error while parsing ";
  std::string_view rest = d.substr(0, kPrefix.size()) == kPrefix ? d.substr(kPrefix.size()) : d;
  // Without a colon, find gives npos and where becomes the whole of rest.
  const std::string_view where = rest.substr(0, rest.find(':'));
  if (has(rest, "cannot redefine existing")) {
    const std::string name = quoted_name(rest);
    if (where == "table header") return "the table [" + name + "] is written twice: put its keys under one";
    return "\"" + name + "\" is set twice: keep one";
  }
  // The first fitting row wins, and an empty says accepts any reason. where is matched by
  // substring, so "value" also fits "key-value pair": "key-value pair: could not determine value
  // type" passes over the three key-value rows, whose reasons differ, and takes the "value" row.
  for (const Saying& s : kSayings)
    if (has(where, s.where) && (s.says.empty() || has(rest, s.says))) return std::string(s.plain);
  return std::string(rest);
}

}  // namespace corvane
