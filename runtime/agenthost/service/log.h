// The agent's own log. Under the service manager (stderr is a journal stream) every line goes
// to the journal with its priority and the journal stamps, keeps and rotates it. Run by hand,
// lines are timestamped to stderr and, when a file is opened, to that file (owner-only),
// which is rotated to "<file>.1" when it passes its size limit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/os/log_file.h"

namespace corvane {

// Syslog priorities, as the journal takes them.
enum class LogLevel { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

class AgentLog {
 public:
  static constexpr std::int64_t kDefaultMaxBytes = 1 << 20;

  AgentLog();
  ~AgentLog();
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

  // Under the journal no file is opened (true); otherwise false when it cannot be opened.
  bool open(const std::string& path, std::int64_t max_bytes = kDefaultMaxBytes);
  void set_echo(bool echo) { m_echo = echo; }
  void line(const std::string& text) { line(LogLevel::info, text); }
  void line(LogLevel level, const std::string& text);
  void warning(const std::string& text) { line(LogLevel::warning, text); }
  void error(const std::string& text) { line(LogLevel::error, text); }

  bool to_journal() const { return m_journal; }

 private:
  std::mutex m_mu;
  pal::fs::LogFile m_file;
  bool m_echo = true;
  bool m_journal = false;
};

// True when stderr is the journal stream that the service manager connected (JOURNAL_STREAM
// names stderr's device and inode), so that "<N>" line prefixes are read as priorities.
bool stderr_is_journal();
// The same for any descriptor (stdout is the same stream under the service manager).
bool is_journal_stream(int fd);

// Local time "YYYY-MM-DD hh:mm:ss" of a wall-clock time in ms.
std::string local_time_text(long long epoch_ms);
// Replaces control characters so that one record stays one line: a trailing line break goes,
// one inside becomes "; ", any other control character a blank.
std::string one_line(const std::string& text);

}  // namespace corvane
