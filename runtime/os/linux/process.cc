// Runs one of the agent's tools: the program only from the given folder, no shell, a clean
// environment, and waits for it to end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "HProcess.h"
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

}  // namespace

ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                          const std::vector<std::string>& extra_env) {
  ProcessResult res;
  std::vector<std::string> args = HCmdLine::split(cmd_line);
  if (args.empty() || workdir.empty()) {
    res.error = EINVAL;
    return res;
  }
  std::string name = args[0];
  // Only a plain file name of the folder: no path, no way out of it.
  if (name.empty() || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find("..") != std::string::npos ||
      name == "." || name.find('\0') != std::string::npos) {
    res.error = EACCES;
    return res;
  }
  if (ends_with_exe(name)) name.resize(name.size() - 4);
  std::string dir = workdir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string path = dir + "/" + name;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    res.error = errno ? errno : ENOENT;
    return res;
  }
  if (!S_ISREG(st.st_mode)) {
    res.error = EACCES;
    return res;
  }

  SpawnSetup s;
  if (!s.ok) {
    res.error = ENOMEM;
    return res;
  }
  posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The agent's sockets and files are not the tool's business.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  std::vector<char*> env = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                            const_cast<char*>("LC_ALL=C")};
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(),
                       env.data());
  if (rc != 0) {
    res.error = rc;
    return res;
  }
  res.pid = pid;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.error = errno;
      return res;
    }
  }
  if (WIFEXITED(status))
    res.exit_code = static_cast<unsigned>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    res.exit_code = 128u + static_cast<unsigned>(WTERMSIG(status));
  return res;
}

}  // namespace pal::linux_os
