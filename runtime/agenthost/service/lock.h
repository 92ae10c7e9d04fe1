// One agent per store: an exclusive flock on a file in the state folder, holding the pid
// of its holder. The lock lives as long as the open file description, so it stays held
// across the agent's own re-exec (the descriptor is handed over) and goes with the process.
#pragma once

#include <string>

namespace corvane {

inline constexpr const char* kLockFileName = "corvane-agent.lock";
// The environment variable that hands a held lock's descriptor to the re-executed agent.
inline constexpr const char* kLockFdEnv = "CORVANE_AGENT_LOCK_FD";

class AgentLock {
 public:
  AgentLock() = default;
  ~AgentLock();
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;

  // Takes the lock in folder (or adopts the one handed over through kLockFdEnv). On
  // refusal why names the holder's pid when it can be read.
  // A pid that could not be written (a full disk) is no refusal: warning() says so.
  bool acquire(const std::string& folder, std::string& why);
  const std::string& warning() const { return m_warning; }
  // Keeps the descriptor open across exec and says so in the environment.
  bool hand_over();
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  std::string m_warning;
};

// The pid of the agent holding the lock in folder, 0 when none holds it, -1 when it is
// held but its pid cannot be read.
int lock_holder(const std::string& folder);

}  // namespace corvane
