// Alarms at the desk: what a user's notification server is sent for each alarm state, the
// re-pop replacing what is on screen, the withdrawal closing it, the terminal when there is
// no server, the user's own credentials, and a server that never answers. A private bus and a recording notification
// server stand in for the user's session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/agenthost/alarms/center.h"
#include "runtime/agenthost/alarms/desktop_notify.h"
#include "runtime/agenthost/alarms/sinks.h"
#include "tests/support/child_process.h"
#include "tests/unit/root_tests.h"

namespace {

namespace fs = std::filesystem;
using corvane::AlarmCenter;
using corvane::DeskSession;
using corvane_test::Child;

constexpr uid_t kNobody = 65534;

// The raw text of a field of one recorded JSON line ("2", "true", "\"text\"").
std::string field(const std::string& line, const std::string& key) {
  auto p = line.find("\"" + key + "\": ");
  if (p == std::string::npos) return "";
  p += key.size() + 4;
  auto e = line[p] == '"' ? line.find('"', p + 1) + 1 : line.find_first_of(",}", p);
  return line.substr(p, e - p);
}

// A user's session: its bus, its notification server and its terminal, all private.
class Desk {
 public:
  explicit Desk(uid_t uid) : m_uid(uid) {
    char tmpl[] = "/tmp/pd-desk-XXXXXX";
    m_dir = ::mkdtemp(tmpl);
    ::chmod(m_dir.c_str(), 0755);
    fs::create_directory(m_dir + "/run");
    if (::chown((m_dir + "/run").c_str(), uid, static_cast<gid_t>(-1)) != 0) m_fault = "chown of the session folder failed";
    m_bus = "unix:path=" + m_dir + "/run/bus";
    m_record = m_dir + "/run/record";
    // The helper where the session's user may run it.
    m_helper = m_dir + "/corvane-desk-notify";
    fs::copy_file(CORVANE_DESK_HELPER, m_helper);
    ::chmod(m_helper.c_str(), 0755);
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
      m_tty = ::ptsname(m_master);
      if (::chown(m_tty.c_str(), uid, static_cast<gid_t>(-1)) != 0) m_fault = "chown of the terminal failed";
    }
    // A session its user cannot use would fail the tests for the wrong reason.
    EXPECT_EQ(m_fault, "");
  }
  ~Desk() {
    m_server.stop();
    m_daemon.stop();
    if (m_master >= 0) ::close(m_master);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  bool start_bus() {
    return m_daemon.start(as_user({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--address=" + m_bus, "--print-address=1"})) &&
           !m_daemon.first_line(10000).empty();
  }
  bool start_server(bool hang = false) {
    std::vector<std::string> a = {"/usr/bin/python3", CORVANE_NOTIFY_SERVER, "--bus=" + m_bus,
                                  "--record=" + m_record};
    if (hang) a.push_back("--hang");
    return m_server.start(as_user(a)) && m_server.first_line(10000) == "ready";
  }

  DeskSession session(bool graphical = true) const {
    DeskSession s;
    s.id = "c1";
    s.uid = m_uid;
    if (const passwd* pw = ::getpwuid(m_uid)) s.user = pw->pw_name;
    s.graphical = graphical;
    s.bus = m_bus;
    s.tty = m_tty;
    return s;
  }
  const std::string& helper() const { return m_helper; }
  // A folder the session's user may write.
  std::string user_dir() const { return m_dir + "/run"; }

  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    std::ifstream in(m_record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // What reached the terminal, waiting at most timeout_ms for the first bytes.
  std::string terminal(int timeout_ms = 2000) const {
    std::string out;
    pollfd p{m_master, POLLIN, 0};
    while (::poll(&p, 1, out.empty() ? timeout_ms : 100) > 0) {
      char buf[512];
      ssize_t n = ::read(m_master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    if (m_uid == ::geteuid()) return argv;
    std::string id = std::to_string(m_uid);
    std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }

  uid_t m_uid;
  std::string m_dir, m_bus, m_record, m_helper, m_tty, m_fault;
  int m_master = -1;
  Child m_daemon, m_server;
};

struct Notifier {
  std::vector<std::string> log;
  AlarmCenter center{60000};
  std::shared_ptr<corvane::DesktopNotifier> desk;
  Notifier(const Desk& d, std::vector<DeskSession> sessions) {
    desk = corvane::add_desktop_sink(
        center, [sessions] { return sessions; }, d.helper(), [this](const std::string& l) { log.push_back(l); });
  }
};

// The plug-in's calls for an alarm of a pop kind, and for its withdrawal when the block ends.
void raise(AlarmCenter& c, std::int64_t now_ms, const std::string& kind) {
  if (kind == "4") c.set_repop(now_ms, kind);
  if (kind == "6") c.set_cannot_close(kind);
  c.pop_alarm(now_ms, "This computer reached a network it may not reach.", "Unauthorized network outreach", kind);
}
void withdraw(AlarmCenter& c, std::int64_t now_ms) {
  c.set_can_close("6");
  c.cancel_repop("4");
  c.pop_notice(now_ms, "The network has been restored", "5");
}

// How each alarm state is asked of the server.
struct StateCase {
  const char* name;
  const char* kind;
  bool notice;
  bool cannot_close;
  const char* summary;
  const char* urgency;
  const char* expire;
  const char* resident;
};
inline void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class DeskState : public ::testing::TestWithParam<StateCase> {};

TEST_P(DeskState, ServerIsAskedAsTheAlarmSays) {
  const StateCase& c = GetParam();
  Desk d(::geteuid());
  ASSERT_TRUE(d.start_bus());
  ASSERT_TRUE(d.start_server());
  Notifier n(d, {d.session()});
  if (c.cannot_close) n.center.set_cannot_close(c.kind);
  if (c.notice) n.center.pop_notice(1000, "The network has been restored", c.kind);
  else n.center.pop_alarm(1000, "Outreach seen", "Unauthorized network outreach", c.kind);
  n.desk->drain();
  auto rec = d.recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(field(rec[0], "summary"), c.summary);
  EXPECT_EQ(field(rec[0], "body"), c.notice ? "\"The network has been restored\"" : "\"Outreach seen\"");
  EXPECT_EQ(field(rec[0], "urgency"), c.urgency);
  EXPECT_EQ(field(rec[0], "expire"), c.expire);
  EXPECT_EQ(field(rec[0], "resident"), c.resident);
  EXPECT_EQ(field(rec[0], "replaces"), "0");
  EXPECT_TRUE(d.terminal(200).empty()) << "a session with a notification server gets no terminal text";
  EXPECT_TRUE(n.log.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Desk, DeskState,
    ::testing::Values(
        StateCase{"Alarm", "5", false, false, "\"Unauthorized network outreach\"", "1", "-1", "false"},
        StateCase{"CannotClose", "6", false, true, "\"Unauthorized network outreach\"", "2", "0", "true"},
        StateCase{"Notice", "5", true, false, "\"Notice\"", "1", "-1", "false"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeskRepop, ReplacesWhatTheKindShowedAndANewAlarmDoesNot) {
  Desk d(::geteuid());
  ASSERT_TRUE(d.start_bus());
  ASSERT_TRUE(d.start_server());
  Notifier n(d, {d.session()});
  n.center.set_repop(0, "4");
  n.center.pop_alarm(1000, "m", "t", "4");
  n.center.tick(1000 + 60000);
  n.center.tick(1000 + 2 * 60000);
  n.center.pop_alarm(200000, "m2", "t", "4");
  n.desk->drain();
  auto rec = d.recorded();
  ASSERT_EQ(rec.size(), 4u);
  const std::string first = field(rec[0], "id");
  EXPECT_EQ(field(rec[0], "replaces"), "0");
  EXPECT_EQ(field(rec[1], "replaces"), first);
  EXPECT_EQ(field(rec[2], "replaces"), first);
  EXPECT_EQ(field(rec[3], "replaces"), "0");
  EXPECT_NE(field(rec[3], "id"), first);
}

// When the block ends, what the alarm showed is closed before the "restored" notice, and the
// next episode's alarm is a new notification that its own re-pops replace.
struct WithdrawCase {
  const char* name;
  const char* kind;
  bool repops;
};
inline void PrintTo(const WithdrawCase& c, std::ostream* os) { *os << c.name; }

class DeskWithdraw : public ::testing::TestWithParam<WithdrawCase> {};

TEST_P(DeskWithdraw, ClosesWhatTheAlarmShowedAndForgetsIt) {
  const WithdrawCase& c = GetParam();
  Desk d(::geteuid());
  ASSERT_TRUE(d.start_bus());
  ASSERT_TRUE(d.start_server());
  Notifier n(d, {d.session()});
  raise(n.center, 1000, c.kind);
  withdraw(n.center, 2000);
  // A second withdrawing thread, which the plug-in lets show no notice: nothing is left to close.
  n.center.set_can_close("6");
  n.center.cancel_repop("4");
  raise(n.center, 100000, c.kind);
  n.center.tick(100000 + 60000);
  n.desk->drain();
  auto rec = d.recorded();
  ASSERT_EQ(rec.size(), c.repops ? 5u : 4u);
  const std::string first = field(rec[0], "id");
  EXPECT_EQ(field(rec[1], "method"), "\"CloseNotification\"");
  EXPECT_EQ(field(rec[1], "id"), first);
  EXPECT_EQ(field(rec[2], "method"), "\"Notify\"");
  EXPECT_EQ(field(rec[2], "body"), "\"The network has been restored\"");
  EXPECT_EQ(field(rec[3], "method"), "\"Notify\"");
  EXPECT_EQ(field(rec[3], "replaces"), "0");
  EXPECT_NE(field(rec[3], "id"), first);
  if (c.repops) {
    EXPECT_EQ(field(rec[4], "replaces"), field(rec[3], "id"));
  }
  EXPECT_TRUE(n.log.empty());
}

INSTANTIATE_TEST_SUITE_P(Desk, DeskWithdraw,
                         ::testing::Values(WithdrawCase{"CannotClose", "6", false},
                                           WithdrawCase{"Repeat", "4", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// No notification server on the bus, or a session with no desktop at all: the text goes to
// the session's terminal, with the policy's control characters made harmless.
TEST(DeskTerminal, TakesTheAlarmWhenNoServerShowsIt) {
  for (bool graphical : {true, false}) {
    SCOPED_TRACE(graphical ? "graphical, no server" : "text session");
    Desk d(::geteuid());
    ASSERT_TRUE(d.start_bus());
    Notifier n(d, {d.session(graphical)});
    // ESC and its one-byte form CSI (U+009B), each of which would start a terminal command.
    n.center.pop_alarm(1000, "Outreach \x1b[2Jseen \xc2\x9b" "2Jhere", "Unauthorized network outreach", "5");
    n.desk->drain();
    std::string out = d.terminal();
    EXPECT_NE(out.find("Unauthorized network outreach"), std::string::npos) << out;
    EXPECT_NE(out.find("Outreach  [2Jseen"), std::string::npos) << out;
    EXPECT_NE(out.find("seen  2Jhere"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    EXPECT_TRUE(n.log.empty());
  }
}

TEST(DeskTerminal, NothingReachedIsLogged) {
  Desk d(::geteuid());  // no bus started
  DeskSession s = d.session();
  s.tty = "/nonexistent-terminal";
  Notifier n(d, {s});
  n.center.pop_alarm(1000, "m", "t", "5");
  n.desk->drain();
  ASSERT_EQ(n.log.size(), 1u);
  EXPECT_NE(n.log[0].find("alarm not shown in session c1"), std::string::npos) << n.log[0];
}

// A server that takes the call and never answers holds neither the plug-in's thread nor the
// alarm: the pop returns at once and the terminal gets the text after the call's timeout.
TEST(DeskTerminal, ServerThatNeverAnswersHoldsNothing) {
  Desk d(::geteuid());
  ASSERT_TRUE(d.start_bus());
  ASSERT_TRUE(d.start_server(true));
  Notifier n(d, {d.session()});
  auto t0 = std::chrono::steady_clock::now();
  n.center.pop_alarm(1000, "Outreach seen", "t", "5");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  n.desk->drain();
  EXPECT_NE(d.terminal().find("Outreach seen"), std::string::npos);
}

// A helper that lists what it was handed: none of the agent's open files may reach it.
TEST(DeskUser, HelperGetsNoFileOfTheAgent) {
  Desk d(::geteuid());
  const std::string dir = fs::path(d.helper()).parent_path();
  const std::string secret = dir + "/root-only-secret", listing = dir + "/fds";
  int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC, as a careless library would
  ASSERT_GE(fd, 0);
  const std::string lister = dir + "/lister";
  std::ofstream(lister) << "#!/bin/sh\nls -l /proc/$$/fd > '" << listing << "'\necho notified 7\n";
  ::chmod(lister.c_str(), 0755);
  std::vector<std::string> log;
  {
    corvane::DesktopNotifier n([&d] { return std::vector<DeskSession>{d.session()}; }, lister,
                               [&log](const std::string& l) { log.push_back(l); });
    n.post(corvane::AlarmRecord{});
    n.drain();
  }
  ::close(fd);
  std::ifstream in(listing);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find("root-only-secret"), std::string::npos) << all;
  EXPECT_TRUE(log.empty());
}

TEST(DeskUser, NotificationIsSentAndClosedWithTheSessionUsersCredentials) {
  CORVANE_NEED_OTHER_USERS("the agent switches to the session's user");
  Desk d(kNobody);
  ASSERT_TRUE(d.start_bus());
  ASSERT_TRUE(d.start_server());
  Notifier n(d, {d.session()});
  n.center.pop_alarm(1000, "m", "t", "5");
  raise(n.center, 2000, "6");
  n.center.set_can_close("6");
  n.desk->drain();
  auto rec = d.recorded();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(field(rec[0], "uid"), std::to_string(kNobody));
  EXPECT_EQ(field(rec[2], "method"), "\"CloseNotification\"");
  EXPECT_EQ(field(rec[2], "uid"), std::to_string(kNobody));
}

std::string script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The helper closes its output and stops itself (its user may do that to their own
// process): the agent's alarm thread keeps its deadline, kills and reaps it, and the next
// alarm is delivered.
class DeskDeadline : public ::testing::TestWithParam<bool> {};

TEST_P(DeskDeadline, AHelperThatClosesItsOutputAndStopsIsKilledAtTheDeadline) {
  const bool other_user = GetParam();
  if (other_user) CORVANE_NEED_OTHER_USERS("the helper runs as another user");
  Desk d(other_user ? kNobody : ::geteuid());
  const std::string pidfile = d.user_dir() + "/pid";
  // The helper where only root may change it (a user's file is refused); it writes to the user's folder.
  const std::string stopper = script(fs::path(d.helper()).parent_path().string() + "/stopper", "echo $$ > '" + pidfile + "'\nexec >&-\nkill -STOP $$\necho notified 1\n");
  std::vector<std::string> log;
  corvane::DesktopNotifier n([&d] { return std::vector<DeskSession>{d.session()}; }, stopper,
                             [&log](const std::string& l) { log.push_back(l); });
  const auto t0 = std::chrono::steady_clock::now();
  n.post(corvane::AlarmRecord{});
  auto drained = std::async(std::launch::async, [&n] { n.drain(); });
  const bool in_time = drained.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  const int pid = std::atoi(corvane_test::slurp(pidfile).c_str());
  if (!in_time && pid > 0) ::kill(pid, SIGKILL);  // the helper we made, stopped: let the test end
  drained.wait();
  ASSERT_TRUE(in_time) << "the alarm thread waited for the stopped helper without a deadline";
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(corvane::DesktopNotifier::kHelperTimeoutMs - 200));
  EXPECT_LT(took, std::chrono::milliseconds(corvane::DesktopNotifier::kHelperTimeoutMs + 2000));
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the helper is still there";
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("overran"), std::string::npos) << log[0];
}

INSTANTIATE_TEST_SUITE_P(Desk, DeskDeadline, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SessionUser" : "SameUser"; });

// Through the service manager the helper is a transient unit of the user's own slice with a
// run-time limit; the agent starts only the manager's runner, as itself. A stand-in runner
// records how it was asked and runs the command line after "--".
TEST(DeskUnit, HelperStartsAsATransientUnitOfTheUsersSlice) {
  const uid_t uid = ::geteuid() == 0 ? kNobody : ::geteuid();
  Desk d(::geteuid());  // the stand-in runs the helper as itself: its bus is ours
  ASSERT_TRUE(d.start_bus());
  ASSERT_TRUE(d.start_server());
  const std::string asked = d.user_dir() + "/asked";
  const std::string runner = script(d.user_dir() + "/systemd-run",
      "echo \"uid=$(id -u) $*\" >> '" + asked + "'\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
  DeskSession s = d.session();
  s.uid = uid;
  s.user = ::getpwuid(uid)->pw_name;
  std::vector<std::string> log;
  corvane::DesktopNotifier n([s] { return std::vector<DeskSession>{s}; }, d.helper(),
                             [&log](const std::string& l) { log.push_back(l); }, runner);
  n.post(corvane::AlarmRecord{});
  n.drain();
  EXPECT_EQ(d.recorded().size(), 1u) << "the helper's notification did not come through the runner";
  const std::string a = corvane_test::slurp(asked);
  const std::string u = std::to_string(uid);
  for (const std::string& want : std::vector<std::string>{"uid=" + std::to_string(::geteuid()) + " ", " --uid=" + u + " ",
                                  " --slice=user-" + u + ".slice ", " --property=RuntimeMaxSec=5 ", " --pipe ",
                                  " --collect ", " -- " + d.helper() + " --bus="})
    EXPECT_NE(a.find(want), std::string::npos) << want << " not in: " << a;
  EXPECT_TRUE(log.empty());
}

// The helper replaced after the start, for a session of root's: by a user who was let write
// the file, or who was let write its folder. Each run walks the helper's path again and
// runs the file it opened: neither replacement runs, and the log names the file.
TEST(DeskUser, AHelperReplacedAfterTheStartNeverRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the session is root's and the attacker is another user";
  Desk d(0);
  const std::string dir = fs::path(d.helper()).parent_path().string();
  const std::string drop = dir + "/drop", ran = drop + "/ran";
  fs::create_directory(drop);
  ASSERT_EQ(::chown(drop.c_str(), kNobody, kNobody), 0);
  const std::string theirs = "#!/bin/sh\nid -u >> " + ran + "\necho notified 9\n";
  std::vector<std::string> log;
  corvane::DesktopNotifier n([&d] { return std::vector<DeskSession>{d.session(false)}; }, d.helper(),
                             [&log](const std::string& l) { log.push_back(l); });
  n.post(corvane::AlarmRecord{});
  n.drain();
  ASSERT_NE(d.terminal().find("***"), std::string::npos) << "the installed helper did not take the alarm";
  ASSERT_TRUE(log.empty()) << log[0];
  struct Case {
    const char* name;
    std::function<bool()> make;  // as the user
    std::string says;
  };
  auto as_nobody = [](const std::function<bool()>& fn) { return corvane_test::run_as(kNobody, fn) == 0; };
  const std::vector<Case> cases = {
      {"rewritten in place, the file let to others",
       [&] {
         ::chmod(d.helper().c_str(), 0777);
         return as_nobody([&] {
           std::ofstream(d.helper(), std::ios::trunc) << theirs;
           return true;
         });
       },
       "desktop helper not run: " + d.helper() + " must be writable by root only (mode 0777)"},
      {"renamed over, the folder let to others",
       [&] {
         ::chmod(dir.c_str(), 0777);
         return as_nobody([&] {
           const std::string mine = dir + "/mine";
           std::ofstream(mine) << theirs;
           return ::chmod(mine.c_str(), 0755) == 0 && ::rename(mine.c_str(), d.helper().c_str()) == 0;
         });
       },
       "desktop helper not run: folder " + dir + " must be writable by root only (mode 0777)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.make()) << c.name;
    log.clear();
    n.post(corvane::AlarmRecord{});
    n.drain();
    EXPECT_EQ(corvane_test::slurp(ran), "") << c.name << ": the user's helper ran";
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log[0], c.says) << c.name;
  }
}

}  // namespace
