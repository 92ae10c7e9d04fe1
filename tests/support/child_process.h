// Test helper: runs a program with an argument vector (no shell), optionally reading the
// first line it prints, and ends it by its own process id; waits for a file to hold a text.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane_test {

struct RunResult {
  int exit_code = -1;  // -1: did not start or was killed
  std::string out;
};

// A minimal environment: no proxy settings can redirect a test's loopback traffic.
inline std::vector<std::string> plain_env() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}; }

// A loopback socket on an ephemeral port (listening or not); the caller closes it.
// Closed at once, its port is one that nobody listens on.
inline int loopback_socket(bool listening, int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  if (listening) ::listen(s, 8);
  return s;
}

// Whether a TCP port of an IPv4 address takes a connection within timeout_ms (a dropped SYN
// would otherwise be tried again for a minute).
inline bool tcp_port_open(const char* addr, int port, int timeout_ms = 1000) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(s);
  return ok;
}

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv[0] (a path) with stdout on a pipe.
  bool start(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = plain_env();
    std::vector<char*> av, ev;
    std::vector<std::string> a = argv;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    int rc = posix_spawn(&m_pid, a[0].c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      m_pid = -1;
      return false;
    }
    m_out = p[0];
    return true;
  }

  // The first line the child printed, waiting at most timeout_ms.
  std::string first_line(int timeout_ms) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd pf{m_out, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(m_out, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  void stop() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    if (m_out >= 0) {
      ::close(m_out);
      m_out = -1;
    }
  }

  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

// Runs a program to its end (bounded: killed after timeout_ms) and gives its exit code.
// With merge_stderr the program's stderr is read into out too.
inline RunResult run_program(const std::vector<std::string>& argv, int timeout_ms = 20000,
                             bool merge_stderr = false) {
  RunResult r;
  std::vector<std::string> a = argv, env = plain_env();
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : env) ev.push_back(s.data());
  ev.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  if (merge_stderr)
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return r;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool open = true;
  while (open && std::chrono::steady_clock::now() < end) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) open = false;
    else r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  if (open) ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  if (!open && WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  return r;
}

// Runs fn in a child as uid (its group the same number); its exit code (0: fn returned
// true, 2: the user could not be taken).
inline int run_as(uid_t uid, const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
}

// The whole file, each line ended by a newline; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::string all, l;
  while (std::getline(in, l)) all += l + "\n";
  return all;
}

// Waits (bounded) until the file holds the text.
inline bool wait_for(const std::string& path, const std::string& text, int timeout_ms = 8000) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (slurp(path).find(text) != std::string::npos) return true;
    ::usleep(50000);
  }
  return false;
}

// The names a section of a --help text lists ("Subcommands": the commands).
inline std::set<std::string> help_section(const std::string& help, const std::string& section) {
  std::set<std::string> out;
  std::istringstream in(help);
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(section + ":", 0) == 0) {
      inside = true;
      continue;
    }
    if (l.empty() || l[0] != ' ') inside = false;
    std::smatch m;
    if (inside && std::regex_search(l, m, std::regex("^  ([a-z][a-z-]*) "))) out.insert(m[1]);
  }
  return out;
}

}  // namespace corvane_test
