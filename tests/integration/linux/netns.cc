/*
 * Builds network namespaces with the ip tool and runs code inside them in forked children that
 * send their result back through a pipe. Programs and children share the same two steps: read the
 * pipe to its end under a deadline, then reap the process, killing it if it is late. Namespaces
 * are told apart by inode, and both entering one and changing its links are refused when it could
 * be the machine's own. Names created are kept in a process-wide set as well as in their Lab, so
 * that an exit() which skips the destructors still removes them.
 */
#include "tests/integration/linux/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // Less than a whole millisecond left rounds down to 0 and counts as timed out.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every copy of the write end is closed, which is why callers close theirs
    // before reading.
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Waits for pid; kills it (by its id) when it outlives the deadline.
int reap(pid_t pid, clock_type::time_point deadline) {
  // Polls every 2 ms instead of blocking, so that the deadline can be checked. The result is the
  // raw wait status, or -1 when the process was killed here or could not be waited for.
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
  // 0 stands for "could not be read"; callers treat it as a reason to refuse.
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The namespace this process started in: the machine's own as far as the tests can tell.
// pid 1's may be hidden from us; then this one alone stands for it.
const ino_t g_start_ns = ns_inode("/proc/self/ns/net");

bool is_machine_ns(ino_t ns) {
  ino_t init = ns_inode("/proc/1/ns/net");
  // An unknown namespace counts as the machine's own, so a failed lookup blocks changes rather
  // than letting them through.
  return ns == 0 || ns == g_start_ns || (init != 0 && ns == init);
}

// Names still to remove if the process leaves through exit() before the destructors.
std::set<std::string>& live_names() {
  // Allocated and never freed, so the set still exists when the exit handler runs, whatever the
  // order in which statics are destroyed.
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
  // The copy on standard output survives the exec, while both original pipe ends close there
  // through O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Needed before reading: with this copy open the pipe would never reach end of file.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return std::nullopt;
  }
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  bool done = read_all(pipefd[0], out, deadline);
  close(pipefd[0]);
  // After end of file the program gets until 5 s past the deadline to exit; after a timeout the
  // deadline is now, so it is killed almost at once.
  int status = reap(pid, done ? deadline + std::chrono::seconds(5) : clock_type::now());
  if (!done || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed: %s, status %d\n", argv[0].c_str(),
                 done ? "ended" : "timed out", status);
    return std::nullopt;
  }
  return out;
}

bool in_own_namespace() {
  return g_start_ns != 0 && !is_machine_ns(ns_inode("/proc/self/ns/net"));
}

Child::Child(const std::string& ns, std::function<std::string()> fn) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return;
  // Empties the stdio buffers so that the child does not inherit pending text and print it a
  // second time.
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
    // fn runs only after the switch is confirmed; otherwise it would act on the machine's own
    // network.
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
    // _exit skips the exit handlers. The child inherited remove_left_over with its list of names
    // and would otherwise delete namespaces the parent is still using.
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
  // Clearing fd_ and pid_ makes a second wait() return nullopt and leaves the destructor nothing
  // to kill.
  fd_ = -1;
  int status = reap(pid_, done ? deadline + std::chrono::seconds(5) : clock_type::now());
  pid_ = -1;
  if (!done || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "namespace child failed: %s, status %d\n", done ? "ended" : "timed out",
                 status);
    return std::nullopt;
  }
  return out;
}

Child::~Child() {
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Helpers start one at a time: each reports its count before the next is forked, so later sockets
// may depend on earlier ones. They then block on the release pipe until the farm closes its write
// end.
int SocketFarm::start(int count, int per_process, const std::function<bool(int)>& open_one) {
  int release[2];
  if (pipe2(release, O_CLOEXEC) != 0) return 0;
  release_fd_ = release[1];
  int opened = 0;
  for (int first = 0; first < count; first += per_process) {
    int last = std::min(count, first + per_process);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) break;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      close(ready[0]);
      close(ready[1]);
      break;
    }
    if (pid == 0) {
      close(ready[0]);
      // A helper keeping this write end would hold the pipe open, and neither it nor the others
      // would see the end of file that frees them.
      close(release[1]);
      rlimit lim{};
      getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
      int ok = 0;
      for (int i = first; i < last; ++i) ok += open_one(i) ? 1 : 0;
      if (write(ready[1], &ok, sizeof(ok)) != static_cast<ssize_t>(sizeof(ok))) _exit(1);
      char c;
      while (read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    pids_.push_back(pid);
    int ok = 0;
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 120000) == 1 && read(ready[0], &ok, sizeof(ok)) == static_cast<ssize_t>(sizeof(ok)))
      opened += ok;
    close(ready[0]);
  }
  close(release[0]);
  return opened;
}

SocketFarm::~SocketFarm() {
  if (release_fd_ >= 0) close(release_fd_);
  // One deadline shared by all helpers, not 30 s for each.
  auto deadline = clock_type::now() + std::chrono::seconds(30);
  for (pid_t pid : pids_) reap(pid, deadline);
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
  // Process id and sequence number keep names apart, as in "qfl1234-1-socks".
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
  // Both conditions must hold: the name was made by this object, and what it points to now is not
  // the machine's namespace.
  if (!ours || g_start_ns == 0 || is_machine_ns(target)) return false;
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  // has_value() and not the text decides, since a successful change usually prints nothing.
  return run(argv, 10000).has_value();
}

Lab::~Lab() {
  for (const std::string& n : names_) {
    remove_ns(n);
    live_names().erase(n);
  }
}

}  // namespace lab
