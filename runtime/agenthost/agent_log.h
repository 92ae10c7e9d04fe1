// The agent's own log: timestamped lines to a file (owner-only) and to stderr.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace corvane {

class AgentLog {
 public:
  AgentLog() = default;
  ~AgentLog();
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

  bool open(const std::string& path);
  void set_echo(bool echo) { m_echo = echo; }
  void line(const std::string& text);

 private:
  std::mutex m_mu;
  std::FILE* m_file = nullptr;
  bool m_echo = true;
};

// Local time "YYYY-MM-DD hh:mm:ss" of a wall-clock time in ms.
std::string local_time_text(long long epoch_ms);
// Replaces control characters so that one record stays one line.
std::string one_line(const std::string& text);

}  // namespace corvane
