// Runs one of the agent's tools: the program only from the given folder, no shell, a clean
// environment, in a process group of its own, and waits for it to end until its deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/os/cmd_line.h"
#include "runtime/os/linux/linux_internal.h"

namespace pal::linux_os {
namespace {

bool ends_with_exe(const std::string& s) {
  if (s.size() <= 4) return false;
  std::string tail = s.substr(s.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// Spawn settings released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool ok = false;
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The tool's output pipe: the read end non-blocking, both closed on exec (the dup2 of the
// spawn gives the tool its copy).
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    r = fds[0];
    w = fds[1];
    ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) | O_NONBLOCK);
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    close_write();
  }
  bool ok() const { return r >= 0; }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

ProcessResult not_started(int err) {
  ProcessResult r;
  r.status = RunStatus::failed_to_start;
  r.error = err ? err : EINVAL;
  return r;
}

// Takes what is in the tool's output pipe now, keeping at most kMaxOutput bytes: a tool
// that writes without end must not fill the agent's memory, nor block on a full pipe.
constexpr std::size_t kMaxOutput = 64 * 1024;
void drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::size_t room = out.size() < kMaxOutput ? kMaxOutput - out.size() : 0;
    out.append(buf, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
  }
}

// Waits for pid until the deadline, reading its output pipe (out_fd, -1 none) meanwhile.
// 1: ended (status filled), 0: deadline passed, -1: the wait itself failed (err).
int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status, int& err,
               int out_fd, std::string& out) {
  using namespace std::chrono;
  // A pidfd wakes us the moment the child ends; without one (old kernels) we look often.
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  int pidfd = -1;
#endif
  int result = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result = 1;
      break;
    }
    if (w < 0 && errno != EINTR) {
      err = errno;
      result = -1;
      break;
    }
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p[2] = {{pidfd, POLLIN, 0}, {out_fd, POLLIN, 0}};
      ::poll(p, out_fd >= 0 ? 2 : 1, static_cast<int>(left < 60000 ? left : 60000));
      // A pipe whose writers are gone (the tool closed it) would wake us at once, forever.
      if (out_fd >= 0 && (p[1].revents & POLLHUP) && !(p[1].revents & POLLIN)) {
        drain(out_fd, out);
        out_fd = -1;
      }
    } else {
      timespec ts{0, (left < 10 ? left : 10) * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
    if (out_fd >= 0) drain(out_fd, out);
  }
  // What the tool wrote before it ended; a process it left behind may hold the pipe, so
  // this takes what is there and does not wait for the end of the stream.
  if (out_fd >= 0) drain(out_fd, out);
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

// Starts the tool from its open descriptor (execveat), set up as posix_spawn would below:
// in the folder open on dir_fd (fchdir: no path is looked up again), stdin from /dev/null,
// stdout and stderr to out_w, no other descriptor of the agent, default signals, a process
// group of its own. 0 with pid, or the errno of the failed start.
int spawn_from_fd(int tool_fd, int out_w, int dir_fd, char* const argv[], char* const envp[],
                  pid_t& pid) {
  char head[2] = {};
  // A script's interpreter opens it by its descriptor, which must then stay open.
  const bool script = ::pread(tool_fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Above what the child dups into place, so that no dup2 below overwrites them.
  const int tool = ::fcntl(tool_fd, F_DUPFD_CLOEXEC, 10);
  const int err_w = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
  const int out = ::fcntl(out_w, F_DUPFD_CLOEXEC, 10);
  ::close(report[1]);
  if (tool < 0 || err_w < 0 || out < 0) {
    const int e = errno;
    for (int fd : {tool, err_w, out})
      if (fd >= 0) ::close(fd);
    ::close(report[0]);
    return e;
  }
  pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    int e = 0;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (::fchdir(dir_fd) != 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0 || ::dup2(tool, 3) < 0 ||
        ::dup2(err_w, 4) < 0 || ::fcntl(4, F_SETFD, FD_CLOEXEC) != 0 ||
        (!script && ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) || ::close_range(5, ~0U, 0) != 0) {
      e = errno;
    } else {
      ::syscall(SYS_execveat, 3, "", argv, envp, AT_EMPTY_PATH);
      e = errno;
    }
    (void)!::write(4, &e, sizeof e);
    ::_exit(127);
  }
  const int fork_err = errno;
  ::close(tool);
  ::close(err_w);
  ::close(out);
  if (pid < 0) {
    ::close(report[0]);
    return fork_err;
  }
  ::setpgid(pid, pid);  // also here: a kill of the group may come before the child's own call
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return e ? e : EINVAL;
  }
  return 0;
}

}  // namespace

ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                          std::uint32_t timeout_ms, const std::vector<std::string>& extra_env,
                          const std::function<int(const std::string&, const std::string&)>& open_tool,
                          const std::function<int(const std::string&)>& open_workdir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  ProcessResult res;
  std::vector<std::string> args = pal::cmd_line::split(cmd_line);
  if (args.empty() || workdir.empty()) return not_started(EINVAL);
  std::string name = args[0];
  // Only a plain file name of the folder: no path, no way out of it.
  if (name.empty() || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find("..") != std::string::npos ||
      name == "." || name.find('\0') != std::string::npos) {
    return not_started(EACCES);
  }
  if (ends_with_exe(name)) name.resize(name.size() - 4);
  std::string dir = workdir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string path = dir + "/" + name;
  int tool_fd = -1, dir_fd = -1;
  if (open_tool) {
    tool_fd = open_tool(dir, name);
    if (tool_fd < 0) return not_started(EACCES);
    dir_fd = open_workdir ? open_workdir(dir) : ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      ::close(tool_fd);
      return not_started(EACCES);
    }
  } else {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return not_started(errno ? errno : ENOENT);
    if (!S_ISREG(st.st_mode)) return not_started(EACCES);
  }

  SpawnSetup s;
  if (!s.ok) {
    if (tool_fd >= 0) ::close(tool_fd);
    if (dir_fd >= 0) ::close(dir_fd);
    return not_started(ENOMEM);
  }
  posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Its output comes back with the result, for the caller to log with a time and in order,
  // rather than mixed into the caller's own output.
  Pipe out;
  if (!out.ok()) {
    const int e = errno ? errno : EMFILE;
    if (tool_fd >= 0) ::close(tool_fd);
    if (dir_fd >= 0) ::close(dir_fd);
    return not_started(e);
  }
  posix_spawn_file_actions_adddup2(&s.actions, out.w, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, out.w, STDERR_FILENO);
  // The agent's sockets and files are not the tool's business.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // A group of its own, so that a run past its deadline is killed with whatever it started.
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  std::vector<char*> env = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                            const_cast<char*>("LC_ALL=C")};
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  if (tool_fd >= 0) {
    rc = spawn_from_fd(tool_fd, out.w, dir_fd, argv.data(), env.data(), pid);
    ::close(tool_fd);
    ::close(dir_fd);
  } else {
    rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), env.data());
  }
  if (rc != 0) return not_started(rc);
  out.close_write();
  res.pid = pid;
  int status = 0;
  int wait_err = 0;
  const int waited = wait_until(pid, deadline, status, wait_err, out.r, res.output);
  if (waited < 0) {
    // Nothing left to wait on (the child was reaped elsewhere): the outcome is unknown.
    res.status = RunStatus::failed_to_start;
    res.error = wait_err ? wait_err : ECHILD;
    return res;
  }
  if (waited == 0) {
    ::kill(-pid, SIGKILL);
    // The group leader is not reaped yet, so its group id cannot have been reused.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = RunStatus::timed_out;
    res.error = ETIMEDOUT;
    return res;
  }
  if (WIFEXITED(status))
    res.exit_code = static_cast<unsigned>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    res.exit_code = 128u + static_cast<unsigned>(WTERMSIG(status));
  return res;
}

}  // namespace pal::linux_os
