#include "runtime/agenthost/alarms/alarm_line.h"

#include <ctime>

#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : one_line(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

bool starts_at(const std::string& s, std::size_t at, const char* word) {
  return s.compare(at, std::char_traits<char>::length(word), word) == 0;
}

// A quoted text from its opening quote at `at`; `at` ends past its closing one. An older
// agent left quotes inside a title or message unescaped, so there a quote closes only where
// `then` follows it: the message's field after a title, the line's end after the message
// (nullptr: the first unescaped quote closes).
std::string unquote(const std::string& s, std::size_t& at, const char* then) {
  std::string out;
  std::size_t i = at + 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out += s[++i];
    } else if (c == '"' && (!then || (*then ? starts_at(s, i + 1, then) : i + 1 == s.size()))) {
      ++i;
      break;
    } else {
      out += c;
    }
  }
  at = i;
  return out;
}

std::int64_t local_time_ms(const std::string& text) {
  std::tm tm{};
  tm.tm_isdst = -1;
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest || *rest) return -1;
  const std::time_t t = std::mktime(&tm);
  return t == -1 ? -1 : static_cast<std::int64_t>(t) * 1000;
}

}  // namespace

std::string encode_alarm_line(const AlarmRecord& r) {
  const std::string kind = one_line(r.kind);
  std::string l = local_time_text(r.at_ms) + (r.notice ? " NOTICE" : " ALARM") + " kind=" +
                  (kind.find_first_of(" \"") == std::string::npos ? kind : quoted(kind));
  if (r.repop) l += " repop";
  if (r.cannot_close) l += " cannot-close";
  if (!r.notice) l += " title=" + quoted(r.title);
  l += " message=" + quoted(r.message);
  return l;
}

std::optional<AlarmRecord> decode_alarm_line(const std::string& line) {
  constexpr std::size_t kTime = 19;  // "2026-12-25 09:30:00"
  if (line.size() < kTime + 2) return std::nullopt;
  AlarmRecord r;
  r.at_ms = local_time_ms(line.substr(0, kTime));
  std::size_t at = kTime + 1;
  r.notice = starts_at(line, at, "NOTICE ");
  if (!r.notice && !starts_at(line, at, "ALARM ")) return std::nullopt;
  at += r.notice ? 6 : 5;
  // Its fields, each after a space; one this reader does not know is passed over.
  while (at < line.size() && line[at] == ' ') {
    ++at;
    if (starts_at(line, at, "kind=\"")) {
      at += 5;
      r.kind = unquote(line, at, nullptr);  // written bare before it could be quoted
    } else if (starts_at(line, at, "kind=")) {
      const std::size_t end = line.find(' ', at);
      r.kind = line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
      at = end == std::string::npos ? line.size() : end;
    } else if (starts_at(line, at, "title=\"")) {
      at += 6;
      r.title = unquote(line, at, " message=\"");
    } else if (starts_at(line, at, "message=\"")) {
      at += 8;
      r.message = unquote(line, at, "");
    } else {
      const std::size_t end = line.find(' ', at);
      const std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (word == "repop") r.repop = true;
      else if (word == "cannot-close") r.cannot_close = true;
      at = end == std::string::npos ? line.size() : end;
    }
  }
  return r;
}

}  // namespace corvane
