// Sockets held by another user: what a local user does to starve the guard's probes of echo
// identifiers or source ports. Children of the test take the user's identity and hold
// the sockets until the object goes.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane_test {

class UserSockets {
 public:
  // open_one(i) for i in [first, last], in children of uid with up to per_child each;
  // held() is how many succeeded.
  UserSockets(uid_t uid, int first, int last, const std::function<bool(int)>& open_one, int per_child = 8192) {
    if (::pipe(m_release) != 0) return;
    for (int from = first; from <= last; from += per_child) {
      const int to = std::min(last, from + per_child - 1);
      int ready[2];
      if (::pipe(ready) != 0) break;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        ::close(m_release[1]);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        int got = 0;
        if (uid == 0 || (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0))
          for (int i = from; i <= to; ++i) got += open_one(i) ? 1 : 0;
        (void)!::write(ready[1], &got, sizeof got);
        char c;
        (void)!::read(m_release[0], &c, 1);
        ::_exit(0);
      }
      ::close(ready[1]);
      if (pid < 0) {
        ::close(ready[0]);
        break;
      }
      m_pids.push_back(pid);
      int got = 0;
      if (::read(ready[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) m_held += got;
      ::close(ready[0]);
    }
  }
  ~UserSockets() {
    if (m_release[1] >= 0) ::close(m_release[1]);
    if (m_release[0] >= 0) ::close(m_release[0]);
    for (pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);  // our own children, ending on the closed pipe
  }
  UserSockets(const UserSockets&) = delete;
  UserSockets& operator=(const UserSockets&) = delete;
  int held() const { return m_held; }

 private:
  int m_release[2] = {-1, -1};
  std::vector<pid_t> m_pids;
  int m_held = 0;
};

// A TCP port bound (also over one of an earlier connection still in TIME_WAIT).
inline bool bind_tcp_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// An ICMP echo identifier taken with a ping socket.
inline bool bind_echo_id(int id) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(id));
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace corvane_test
