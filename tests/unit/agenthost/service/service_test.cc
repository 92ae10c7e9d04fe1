// What the service manager is told (readiness, liveness, stopping, status), and the agent's
// own log: priorities on a journal stream, a bounded file when run by hand, and the alarm log
// that never grows without end.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/agenthost/alarms/center.h"
#include "runtime/agenthost/alarms/sinks.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/agenthost/service/notify.h"

namespace {

namespace fs = std::filesystem;

// A directory of its own for one case, so that cases cannot meet each other's sockets and logs; it
// goes when the object leaves scope, also after a failed ASSERT returns early.
struct TempDir {
  std::string path;
  TempDir() {
    // An array and not a literal, because mkdtemp writes the chosen name over the X's in place.
    char tmpl[] = "/tmp/pd-svc-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code form reports a failed removal instead of throwing, which in a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The test plays the service manager: it binds a datagram socket, names it in NOTIFY_SOCKET and
// reads back what was sent. The bind comes first, since a datagram sent to a path with no socket
// is lost.
TEST(ServiceNotify, TellsTheServiceManagerEachState) {
  TempDir dir;
  const std::string sock = dir.path + "/notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::setenv("NOTIFY_SOCKET", sock.c_str(), 1);
  corvane::notify_ready();
  // A newline separates assignments in a notify message, so the one inside the status must come
  // out as "; " and not start a second field.
  corvane::notify_status("hosting\nPalisade");
  corvane::notify_watchdog();
  corvane::notify_stopping();
  ::unsetenv("NOTIFY_SOCKET");
  std::vector<std::string> got;
  char buf[512];
  // Datagrams keep their bounds, so one recv is one message. MSG_DONTWAIT ends the loop once the
  // queue is drained, where a plain recv would block for good.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.emplace_back(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1", "STATUS=hosting; Palisade", "WATCHDOG=1", "STOPPING=1"}));
}

TEST(ServiceNotify, WatchdogPeriodIsTheServiceManagers) {
  ::setenv("WATCHDOG_USEC", "20000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  // The variable is in microseconds: 20000000 / 1000 = 20000 ms.
  EXPECT_EQ(corvane::watchdog_interval_ms(), 20000);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);  // meant for another process
  EXPECT_EQ(corvane::watchdog_interval_ms(), 0);
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  // With no period set there is no watchdog to feed, which reads as 0, the same as a period meant
  // for another pid.
  EXPECT_EQ(corvane::watchdog_interval_ms(), 0);
}

// stderr on a pipe that JOURNAL_STREAM names, as the service manager sets it up.
TEST(AgentLog, OnTheJournalEachLineCarriesItsPriorityAndNoFileIsWritten) {
  TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int saved = ::dup(2);
  ::dup2(p[1], 2);
  // Taken from descriptor 2 after the dup2, so the device and inode put into JOURNAL_STREAM are
  // those of the pipe.
  struct stat st {};
  ::fstat(2, &st);
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  {
    corvane::AgentLog log;
    EXPECT_TRUE(log.to_journal());
    // Opening succeeds on the journal although no file is made; the last check of the case holds
    // it to that.
    EXPECT_TRUE(log.open(dir.path + "/agent.log"));
    log.line("started");
    // The priority stands at the head of a line, so a raw newline would leave "offline" as a line
    // with none; it is joined with "; ".
    log.warning("server\noffline");
    log.error("cannot wait");
  }
  ::unsetenv("JOURNAL_STREAM");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(p[1]);
  char buf[512];
  // One read is enough: the three short lines are already in the pipe, well under the 512 bytes
  // asked for.
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "<6>started\n<4>server; offline\n<3>cannot wait\n");
  EXPECT_FALSE(fs::exists(dir.path + "/agent.log"));
}

// Alarms printed by the service land in the journal as warnings, notices as notices.
TEST(AgentLog, AlarmsOnTheJournalAreWarnings) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Empties stdout's buffer before the descriptor is switched, or earlier test output would land
  // in the pipe ahead of the alarm.
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(p[1], 1);
  struct stat st {};
  ::fstat(1, &st);
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  corvane::AlarmCenter center(60000);
  center.add_sink(corvane::terminal_sink());
  center.pop_alarm(1000, "reached", "Outreach", "5");
  center.pop_notice(2000, "restored", "5");
  // The sink's text must leave the buffer while descriptor 1 is still the pipe; flushed later, it
  // would go to the real stdout.
  std::fflush(stdout);
  ::unsetenv("JOURNAL_STREAM");
  ::dup2(saved, 1);
  ::close(saved);
  ::close(p[1]);
  std::string out;
  char buf[512];
  // Reads to end of file, which comes only because both write ends, p[1] and the copy on
  // descriptor 1, are gone by now.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(out.rfind("<4>", 0), 0u) << out;
  EXPECT_NE(out.find("ALARM"), std::string::npos);
  // The notice starts right after the first newline, so the alarm before it took exactly one line.
  EXPECT_EQ(out.substr(nl + 1, 3), "<5>") << out;
}

TEST(AgentLog, JournalStreamOfAnotherFileIsNotTheJournal) {
  ::setenv("JOURNAL_STREAM", "1:1", 1);
  // The variable alone does not decide: 1:1 is not the device and inode of stderr, as for a
  // process that inherited the variable but had its stderr sent elsewhere.
  corvane::AgentLog log;
  EXPECT_FALSE(log.to_journal());
  ::unsetenv("JOURNAL_STREAM");
}

// Run by hand, the files keep the newest lines and one older file, and never grow past it.
TEST(AgentLog, FilesAreRotatedAtTheirLimit) {
  TempDir dir;
  const std::string agent = dir.path + "/corvane-agent.log", alarms = dir.path + "/alarms.log";
  corvane::AgentLog log;
  log.set_echo(false);
  ASSERT_TRUE(log.open(agent, 200));
  corvane::AlarmCenter center(60000);
  ASSERT_TRUE(corvane::add_alarm_log_sink(center, alarms, 200));
  // Thirty entries are far more than 200 bytes hold, so both logs turn over several times.
  for (int i = 0; i < 30; ++i) {
    log.line("line " + std::to_string(i));
    center.pop_alarm(1000, "alarm " + std::to_string(i), "t", "5");
  }
  for (const auto& [path, last] : {std::pair{agent, std::string("line 29")}, std::pair{alarms, std::string("alarm 29")}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path + ".1"));
    EXPECT_LE(fs::file_size(path), 200u);
    EXPECT_LE(fs::file_size(path + ".1"), 200u);
    EXPECT_NE(read_file(path).find(last), std::string::npos);
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    // The older file ends where the new one begins: no line is lost at the turn.
    std::string both = read_file(path + ".1") + read_file(path);
    const std::string word = path == agent ? "line " : "alarm ";
    // Only one older file is kept, so the earliest entries are gone; the first number still
    // present is where the unbroken run up to 29 must begin.
    int first = std::stoi(both.substr(both.find(word) + word.size()));
    for (int i = first; i < 30; ++i) EXPECT_NE(both.find(word + std::to_string(i) + (path == agent ? "\n" : "\"")), std::string::npos) << i;
  }
}

}  // namespace
