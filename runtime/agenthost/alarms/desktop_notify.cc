#include "runtime/agenthost/alarms/desktop_notify.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/agenthost/config/trust.h"
#include "runtime/os/linux/os_linux.h"

#ifndef CORVANE_LIBEXEC_DIR
#define CORVANE_LIBEXEC_DIR "/usr/libexec/corvane-agent"
#endif

namespace corvane {

namespace {

constexpr const char* kHelperName = "corvane-desk-notify";

std::string take(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// Only the terminal names logind gives ("pts/3", "tty2"): nothing can point the write elsewhere.
std::string tty_path(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return "";
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if ((name.rfind("pts/", 0) == 0 && digits(name.substr(4))) ||
      (name.rfind("tty", 0) == 0 && digits(name.substr(3))))
    return "/dev/" + name;
  return "";
}

}  // namespace

SessionLister logind_sessions() {
  return [] {
    std::vector<DeskSession> out;
    char** ids = nullptr;
    int n = sd_get_sessions(&ids);
    for (int i = 0; i < n; ++i) {
      std::string id = ids[i];
      std::free(ids[i]);
      if (sd_session_is_active(id.c_str()) <= 0) continue;
      char* cls = nullptr;
      if (sd_session_get_class(id.c_str(), &cls) < 0 || take(cls) != "user") continue;
      DeskSession s;
      s.id = id;
      if (sd_session_get_uid(id.c_str(), &s.uid) < 0) continue;
      char* type = nullptr;
      std::string t = sd_session_get_type(id.c_str(), &type) < 0 ? "" : take(type);
      s.graphical = t == "x11" || t == "wayland" || t == "mir";
      char* tty = nullptr;
      if (sd_session_get_tty(id.c_str(), &tty) >= 0) s.tty = tty_path(take(tty));
      if (const passwd* pw = ::getpwuid(s.uid)) s.user = pw->pw_name;
      s.bus = "unix:path=/run/user/" + std::to_string(s.uid) + "/bus";
      out.push_back(std::move(s));
    }
    std::free(ids);
    return out;
  };
}

DeskNote desk_note(const AlarmRecord& r) {
  DeskNote n;
  n.summary = r.notice ? std::string("Notice") : r.title.empty() ? std::string("Alarm") : r.title;
  n.body = r.message;
  if (r.cannot_close) {
    // As near to "cannot be closed" as a notification server goes: critical, never expiring,
    // kept after it is acted on.
    n.urgency = 2;
    n.expire_ms = 0;
    n.resident = true;
  }
  return n;
}

std::vector<std::string> desk_helper_args(const std::string& helper, const DeskSession& s,
                                          const DeskNote& n, std::uint32_t replaces_id) {
  std::vector<std::string> a = {helper};
  if (s.graphical && !s.bus.empty()) a.push_back("--bus=" + s.bus);
  if (!s.tty.empty()) a.push_back("--tty=" + s.tty);
  a.push_back("--replaces=" + std::to_string(replaces_id));
  a.push_back("--urgency=" + std::to_string(n.urgency));
  a.push_back("--expire=" + std::to_string(n.expire_ms));
  if (n.resident) a.push_back("--resident");
  a.push_back("--summary=" + n.summary);
  a.push_back("--body=" + n.body);
  return a;
}

std::vector<std::string> desk_close_args(const std::string& helper, const DeskSession& s, std::uint32_t id) {
  return {helper, "--bus=" + s.bus, "--close=" + std::to_string(id)};
}

std::vector<std::string> transient_unit_args(const std::string& runner, const DeskSession& s, gid_t gid,
                                             const std::string& home, int limit_ms) {
  const std::string uid = std::to_string(s.uid);
  // The manager ends it at the limit even when nobody waits for it any more.
  const int limit_s = (limit_ms + 999) / 1000;
  return {runner,
          "--quiet",
          "--collect",
          "--pipe",
          "--service-type=exec",
          "--description=Corvane agent alarm for session " + s.id,
          "--uid=" + uid,
          "--gid=" + std::to_string(gid),
          "--slice=user-" + uid + ".slice",
          "--property=RuntimeMaxSec=" + std::to_string(limit_s),
          "--property=NoNewPrivileges=yes",
          "--setenv=HOME=" + home,
          "--setenv=USER=" + s.user,
          "--"};
}

std::string find_service_runner() {
  if (::sd_booted() <= 0) return "";
  for (const char* p : {"/usr/bin/systemd-run", "/bin/systemd-run"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

DesktopNotifier::DesktopNotifier(SessionLister sessions, std::string helper, Log log, std::string runner)
    : m_sessions(std::move(sessions)), m_helper(std::move(helper)), m_runner(std::move(runner)), m_log(std::move(log)) {
  m_thread = std::thread([this] {
    pal::name_current_thread("desk-notify");
    work();
  });
}

DesktopNotifier::~DesktopNotifier() {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void DesktopNotifier::push(Job job) {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    if (m_queue.size() >= kQueueLimit) {
      // The oldest alarm gives way, a withdrawal only to withdrawals: dropped, it would leave
      // its alarm on screen.
      auto it = m_queue.begin();
      while (it != m_queue.end() && it->withdraw) ++it;
      m_queue.erase(it == m_queue.end() ? m_queue.begin() : it);
    }
    m_queue.push_back(std::move(job));
  }
  m_cv.notify_all();
}

void DesktopNotifier::post(const AlarmRecord& r) { push(Job{r, false}); }

void DesktopNotifier::withdraw(const std::string& kind) {
  Job job{AlarmRecord{}, true};
  job.alarm.kind = kind;
  push(std::move(job));
}

void DesktopNotifier::drain() {
  std::unique_lock<std::mutex> lk(m_mu);
  m_cv.wait(lk, [this] { return m_queue.empty() && !m_busy; });
}

void DesktopNotifier::work() {
  std::unique_lock<std::mutex> lk(m_mu);
  for (;;) {
    m_cv.wait(lk, [this] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    Job job = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    lk.unlock();
    if (job.withdraw) close_shown(job.alarm.kind);
    else deliver(job.alarm);
    lk.lock();
    m_busy = false;
    m_cv.notify_all();
  }
}

void DesktopNotifier::forget_ended(const std::vector<DeskSession>& sessions) {
  // Sessions that ended take their notifications with them.
  for (auto it = m_shown.begin(); it != m_shown.end();) {
    bool live = false;
    for (const DeskSession& s : sessions) live = live || s.id == it->first.first;
    it = live ? std::next(it) : m_shown.erase(it);
  }
}

void DesktopNotifier::deliver(const AlarmRecord& r) {
  const DeskNote note = desk_note(r);
  const std::vector<DeskSession> sessions = m_sessions();
  forget_ended(sessions);
  for (const DeskSession& s : sessions) {
    if (s.bus.empty() && s.tty.empty()) continue;
    auto key = std::make_pair(s.id, r.kind);
    // Only a re-pop replaces: a new alarm of the kind is a new notification.
    std::uint32_t replaces = 0;
    if (r.repop) {
      auto it = m_shown.find(key);
      if (it != m_shown.end()) replaces = it->second;
    }
    std::string got = run_helper(s, desk_helper_args(m_helper, s, note, replaces));
    if (got.rfind("notified ", 0) == 0) {
      m_shown[key] = static_cast<std::uint32_t>(std::strtoul(got.c_str() + 9, nullptr, 10));
    } else if (got.empty() && m_log) {
      m_log("alarm not shown in session " + s.id + " of " + (s.user.empty() ? std::to_string(s.uid) : s.user) +
            ": no notification server and no terminal took it");
    }
  }
}

void DesktopNotifier::close_shown(const std::string& kind) {
  const std::vector<DeskSession> sessions = m_sessions();
  forget_ended(sessions);
  for (const DeskSession& s : sessions) {
    auto it = m_shown.find(std::make_pair(s.id, kind));
    if (it == m_shown.end()) continue;
    const std::uint32_t id = it->second;
    m_shown.erase(it);
    // Not logged when it fails: a server answers an error for a notification the user closed.
    if (!s.bus.empty()) run_helper(s, desk_close_args(m_helper, s, id));
  }
}

namespace {

// The program opened for this run after its path was walked from / (root's or the agent's
// own, writable by nobody else): a helper replaced since the last run, or a folder opened
// to others, is refused here, whoever the session's user is. -1 (logged) refuses the run.
int open_checked(const std::string& path, const std::function<void(const std::string&)>& log) {
  std::string why;
  const int fd = open_trusted_as(path, ::geteuid(), why);
  if (fd < 0) {
    if (log) log("desktop helper not run: " + why);
    return -1;
  }
  // Above the descriptors the child puts in place, so that none of its dup2 overwrites it.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (high < 0 && log) log("desktop helper not run: " + path + ": " + std::strerror(errno));
  return high;
}

}  // namespace

std::string DesktopNotifier::run_helper(const DeskSession& s, std::vector<std::string> args) {
  if (m_helper.empty()) return "";
  // The runner starts the helper by its path: the walk just made shows that nobody but
  // root (or the agent's own user) can have changed it since.
  const int helper_fd = open_checked(m_helper, m_log);
  if (helper_fd < 0) return "";
  int prog_fd = helper_fd;
  if (!m_runner.empty()) {
    ::close(helper_fd);
    prog_fd = open_checked(m_runner, m_log);
    if (prog_fd < 0) return "";
  }
  char head[2] = {};
  // A script's interpreter reads it through its descriptor, which must then stay open.
  const bool script = ::pread(prog_fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } prog_closer{prog_fd};
  // Everything the child needs is made before fork: between fork and exec it only makes
  // system calls.
  std::string home = "HOME=/", user = "USER=" + s.user;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  const bool other_user = s.uid != ::geteuid();
  if (other_user) {
    const passwd* pw = ::getpwuid(s.uid);
    if (!pw) return "";
    gid = pw->pw_gid;
    home = std::string("HOME=") + pw->pw_dir;
    int ng = 32;
    groups.resize(ng);
    if (::getgrouplist(pw->pw_name, gid, groups.data(), &ng) < 0) {
      groups.resize(ng);
      if (::getgrouplist(pw->pw_name, gid, groups.data(), &ng) < 0) ng = 0;
    }
    groups.resize(ng);
  }
  // Through the service manager the helper is the user's own unit; the agent only starts
  // the runner, and takes no credentials of the user.
  const bool via_manager = !m_runner.empty();
  if (via_manager) {
    std::vector<std::string> unit = transient_unit_args(m_runner, s, gid, home.substr(5), kHelperTimeoutMs);
    args.insert(args.begin(), unit.begin(), unit.end());
  }
  const bool switch_user = other_user && !via_manager;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_path = "PATH=/usr/bin:/bin";
  char* envp[] = {env_path.data(), home.data(), user.data(), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "";
  }
  if (pid == 0) {
    if (switch_user && (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                        ::setresuid(s.uid, s.uid, s.uid) != 0 || ::getuid() != s.uid))
      ::_exit(127);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    // Nothing the agent opened as root passes to a process of the user but the program
    // checked for this run, which it is started from.
    if (::dup2(prog_fd, 3) < 0 || (!script && ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0)) ::_exit(127);
    if (::close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    ::syscall(SYS_execveat, 3, "", argv.data(), envp, AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(out[1]);
  // Taken now, while the child cannot have been reaped: it names this child only.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelperTimeoutMs);
  auto left_ms = [&deadline] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(left < 0 ? 0 : left);
  };
  for (;;) {
    const int left = left_ms();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[256];
    ssize_t k = ::read(out[0], buf, sizeof buf);
    if (k <= 0) break;  // closed: the helper is ending, or says it is
    if (got.size() < 1024) got.append(buf, static_cast<size_t>(k));
  }
  ::close(out[0]);
  // A closed output is no proof of an end: a helper that closed it and stopped (its user may
  // stop and trace it) keeps the same deadline, then is killed and reaped.
  int status = 0;
  bool ended = false;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      ended = w == pid;
      break;
    }
    const int left = left_ms();
    if (left <= 0) break;
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, left) < 0) ::usleep(10000);
  }
  if (!ended) {
    if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (m_log) m_log("the desktop helper for session " + s.id + " overran its " + std::to_string(kHelperTimeoutMs) +
                     " ms and was killed");
  }
  if (pidfd >= 0) ::close(pidfd);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  auto nl = got.find('\n');
  return nl == std::string::npos ? got : got.substr(0, nl);
}

std::string find_desk_helper() {
  std::vector<std::string> places;
  char self[4096];
  ssize_t k = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (k > 0) {
    std::string p(self, static_cast<size_t>(k));
    places.push_back(p.substr(0, p.rfind('/') + 1) + kHelperName);
  }
  places.push_back(std::string(CORVANE_LIBEXEC_DIR) + "/" + kHelperName);
  for (const auto& p : places) {
    std::string why;
    const int fd = open_trusted_as(p, ::geteuid(), why);
    if (fd < 0) continue;
    ::close(fd);
    return p;
  }
  return "";
}

}  // namespace corvane
