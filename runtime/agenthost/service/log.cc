#include "runtime/agenthost/service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace corvane {

bool stderr_is_journal() { return is_journal_stream(STDERR_FILENO); }

bool is_journal_stream(int fd) {
  const char* js = std::getenv("JOURNAL_STREAM");
  if (!js || !*js) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

AgentLog::AgentLog() : m_journal(stderr_is_journal()) {}

AgentLog::~AgentLog() = default;

bool AgentLog::open(const std::string& path, std::int64_t max_bytes) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (m_journal) return true;
  return m_file.open(path, 0600, static_cast<std::uint64_t>(max_bytes > 0 ? max_bytes : kDefaultMaxBytes));
}

void AgentLog::line(LogLevel level, const std::string& text) {
  const std::string body = one_line(text);
  std::lock_guard<std::mutex> lk(m_mu);
  if (m_journal) {
    // The journal stamps the time itself; "<N>" gives the line its priority.
    std::string l = "<" + std::to_string(static_cast<int>(level)) + ">" + body + "\n";
    std::fputs(l.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  const char* tag = level == LogLevel::error ? " error: " : level == LogLevel::warning ? " warning: " : " ";
  std::string l = local_time_text(now) + tag + body + "\n";
  m_file.append(l);
  if (m_echo) std::fputs(l.c_str(), stderr);
}

std::string local_time_text(long long epoch_ms) {
  std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A tool's message ends in a line break: nothing is left of it. One inside parts two
  // sentences, as a person would write them on one line (no escape for a reader to decode).
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < end && text[i + 1] == '\n') ++i;
      out += "; ";
    } else if (c < 0x20 || c == 0x7f) out += ' ';
    // U+0080..U+009F (C1 controls, CSI among them) act on a UTF-8 terminal as ESC does.
    else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += ' ';
      ++i;
    } else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace corvane
