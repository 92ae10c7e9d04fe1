#include "tests/integration/linux/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

extern char** environ;

namespace lab {
namespace {

using clock_type = std::chrono::steady_clock;

// Reads fd until end of file or the deadline.
bool read_all(int fd, std::string& out, clock_type::time_point deadline) {
  char buf[65536];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Waits for pid; kills it (by its id) when it outlives the deadline.
int reap(pid_t pid, clock_type::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) return status;
    if (w < 0 && errno != EINTR) return -1;
    if (clock_type::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

ino_t ns_inode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names still to remove if the process leaves through exit() before the destructors.
std::set<std::string>& live_names() {
  static auto* s = new std::set<std::string>;
  return *s;
}

void remove_ns(const std::string& name) {
  run({"ip", "netns", "del", name}, 20000);
}

void remove_left_over() {
  for (const std::string& n : live_names()) remove_ns(n);
  live_names().clear();
}

}  // namespace

std::optional<std::string> run(const std::vector<std::string>& argv, unsigned timeout_ms) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return std::nullopt;
  }
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  bool done = read_all(pipefd[0], out, deadline);
  close(pipefd[0]);
  int status = reap(pid, done ? deadline + std::chrono::seconds(5) : clock_type::now());
  if (!done || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool in_own_namespace() {
  ino_t self = ns_inode("/proc/self/ns/net");
  ino_t init = ns_inode("/proc/1/ns/net");
  return self != 0 && init != 0 && self != init;
}

Child::Child(const std::string& ns, std::function<std::string()> fn) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return;
  }
  if (pid_ == 0) {
    close(pipefd[0]);
    int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0 || !in_own_namespace()) _exit(90);
    close(nsfd);
    std::string out = fn();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = write(pipefd[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(91);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipefd[1]);
  fd_ = pipefd[0];
}

std::optional<std::string> Child::wait(unsigned timeout_ms) {
  if (pid_ <= 0 || fd_ < 0) return std::nullopt;
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  bool done = read_all(fd_, out, deadline);
  close(fd_);
  fd_ = -1;
  int status = reap(pid_, done ? deadline + std::chrono::seconds(5) : clock_type::now());
  pid_ = -1;
  if (!done || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

Child::~Child() {
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Lab::unavailable() {
  if (geteuid() != 0) return "needs root to build network namespaces";
  if (!run({"ip", "-V"}, 5000)) return "the ip tool (iproute2) is missing";
  return {};
}

std::string Lab::add(const std::string& role) {
  static std::atomic<int> seq{0};
  static bool hooked = [] { return std::atexit(remove_left_over) == 0; }();
  (void)hooked;
  std::string name = "qfl" + std::to_string(getpid()) + "-" + std::to_string(++seq) + "-" + role;
  if (!run({"ip", "netns", "add", name}, 10000)) return {};
  names_.push_back(name);
  live_names().insert(name);
  return name;
}

bool Lab::ip(const std::string& ns, const std::vector<std::string>& args) {
  bool ours = false;
  for (const std::string& n : names_) ours = ours || n == ns;
  // Link and route changes only ever touch a namespace made here, never the machine's own.
  ino_t target = ns_inode("/run/netns/" + ns);
  if (!ours || target == 0 || target == ns_inode("/proc/1/ns/net")) return false;
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, 10000).has_value();
}

Lab::~Lab() {
  for (const std::string& n : names_) {
    remove_ns(n);
    live_names().erase(n);
  }
}

}  // namespace lab
