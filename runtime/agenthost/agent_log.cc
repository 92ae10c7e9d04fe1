#include "runtime/agenthost/agent_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace corvane {

AgentLog::~AgentLog() {
  if (m_file) std::fclose(m_file);
}

bool AgentLog::open(const std::string& path) {
  std::lock_guard<std::mutex> lk(m_mu);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return false;
  }
  if (m_file) std::fclose(m_file);
  m_file = f;
  return true;
}

void AgentLog::line(const std::string& text) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string l = local_time_text(now) + " " + one_line(text) + "\n";
  std::lock_guard<std::mutex> lk(m_mu);
  if (m_file) {
    std::fputs(l.c_str(), m_file);
    std::fflush(m_file);
  }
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
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) out += ' ';
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace corvane
