/*
 * Takes, passes on and probes the flock that keeps a store to one agent. acquire() prefers a
 * descriptor named in the environment, otherwise opens the file, and locks whichever it got.
 * hand_over() readies that descriptor for an exec, after which acquire() in the new image adopts
 * it. lock_holder() looks from outside and leaves the file's content alone.
 */
#include "runtime/agenthost/service/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane {

namespace {

int read_pid(int fd) {
  char buf[32] = {0};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? std::atoi(buf) : 0;
}

// The descriptor handed over by the agent that re-executed this one, if it is the lock
// file of this folder.
int adopted(const std::string& path) {
  const char* v = std::getenv(kLockFdEnv);
  if (!v) return -1;
  // Parsed before unsetenv, which may invalidate the pointer from getenv.
  const int fd = std::atoi(v);
  ::unsetenv(kLockFdEnv);
  // The number alone proves nothing: it must be above the standard streams and refer to the same
  // device and inode as the path.
  struct stat a {}, b {};
  if (fd <= 2 || ::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino)
    return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

AgentLock::~AgentLock() {
  if (m_fd >= 0) ::close(m_fd);
}

bool AgentLock::acquire(const std::string& folder, std::string& why) {
  const std::string path = folder + "/" + kLockFileName;
  int fd = adopted(path);
  if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot open the lock " + path + ": " + std::strerror(errno);
    return false;
  }
  // On a descriptor handed over with its lock this succeeds at once, since the lock belongs to the
  // open file description, which exec keeps.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because read_pid and close may overwrite errno.
    const int err = errno;
    const int holder = read_pid(fd);
    ::close(fd);
    if (err == EWOULDBLOCK)
      why = "another agent runs on this store" +
            (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) + "; its lock is " + path;
    else
      why = "cannot lock " + path + ": " + std::strerror(err);
    return false;
  }
  // The flock is the lock; the pid only tells others who holds it. A full disk costs
  // that word, not the start.
  m_warning.clear();
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    m_warning = "the lock " + path + " holds no pid (" + std::strerror(errno) + "); it is held all the same";
  m_fd = fd;
  return true;
}

bool AgentLock::hand_over() {
  // Clears FD_CLOEXEC, without which exec would close the descriptor and drop the lock.
  if (m_fd < 0 || ::fcntl(m_fd, F_SETFD, 0) != 0) return false;
  return ::setenv(kLockFdEnv, std::to_string(m_fd).c_str(), 1) == 0;
}

int lock_holder(const std::string& folder) {
  const std::string path = folder + "/" + kLockFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int pid = 0;
  // A shared lock is refused while an agent holds the exclusive one, and LOCK_NB makes the probe
  // return instead of waiting.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  if (held) pid = read_pid(fd);
  else ::flock(fd, LOCK_UN);
  ::close(fd);
  return held ? (pid > 0 ? pid : -1) : 0;
}

}  // namespace corvane
