// The core's destinations against the real daemons, each started by the test inside
// namespaces of its own: systemd-journald in a private mount namespace with a tmpfs over
// /run (entries read back with journalctl), and rsyslogd with imrelp in a private network
// namespace (plain and TLS). Each time the destination is first absent: the entry waits in
// the outbox with the error, and arrives once the daemon runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/protection/checkin_note.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/service/identity.h"
#include "tests/integration/agent/netns_fixture.h"
#include "tests/support/child_process.h"

namespace {

using corvane_test::run_program;

// A file that cannot be opened reads as empty text, the same as an empty file. The RELP test
// counts on this when the collector wrote nothing.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tries cond first and looks at the clock after it fails, so cond runs at least once, and a slow
// cond can overrun ms. False means the time ran out. The steady clock keeps the deadline unmoved
// when the wall clock is set.
template <typename F>
bool until(int ms, F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs fn in a forked child that entered new namespaces first (a private mount namespace,
// and a network namespace with loopback up when net); fn's text comes back. nullopt when
// the child failed or ran out of time (then it is killed).
std::optional<std::string> in_new_namespaces(bool net, const std::function<std::string()>& fn,
                                             int timeout_ms = 60000) {
  // Close-on-exec keeps programs started by the child from holding the write end. A daemon that
  // held it would keep the parent from seeing end of file.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(p[0]);
    // Text that begins with "!" tells of a failure; the tests look for that mark before they take
    // the rest apart.
    std::string out;
    // The mounts are made private at once, because a new mount namespace inherits shared
    // propagation, and later mounts over /run could then show up on the machine itself.
    if (::unshare(CLONE_NEWNS | (net ? CLONE_NEWNET : 0)) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("!unshare: ") + std::strerror(errno);
    } else if (net && run_program({"/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code != 0) {
      out = "!loopback did not come up";
    } else {
      // fn works on the forked copy of the test: changes to captured variables do not reach the
      // parent, so what the test has to know must be in the returned text.
      out = fn();
    }
    // A write to a pipe may take just a part, so the rest is sent in turns. The child then leaves
    // by _exit, which skips the destructors of the fixture's copy; otherwise its TempDir could be
    // removed under the parent.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool done = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd pf{p[0], POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again even when the child stays
    // silent. A timeout and an interrupted poll both just go round once more.
    if (::poll(&pf, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    // End of file comes when the child has exited and its write end is closed. Done is set here
    // alone, so leaving the loop by the deadline counts as a failure.
    if (n <= 0) {
      done = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  // Must come before the waitpid, which would otherwise block for as long as a stuck child lives.
  if (!done) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal gives nullopt even if some of its text arrived. The exit code is not
  // looked at, as the child reports its failures in the text.
  if (!done || !WIFEXITED(st)) return std::nullopt;
  return out;
}

// In the child's mount namespace: a /run and a journal folder of its own and a journald.conf
// (in d) that keeps the entries in memory, for a journald the test starts. "!why" when not.
std::string journal_of_its_own(const std::string& d) {
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "!tmpfs over /run";
  // The machine's own journal files stay out of what journalctl reads here.
  if (::access("/var/log/journal", F_OK) == 0 && ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755") != 0)
    return "!tmpfs over /var/log/journal";
  std::ofstream(d + "/journald.conf") << "[Journal]\nStorage=volatile\nReadKMSG=no\nForwardToSyslog=no\n";
  if (::mount((d + "/journald.conf").c_str(), "/etc/systemd/journald.conf", nullptr, MS_BIND, nullptr) != 0)
    return "!journald.conf";
  return "";
}

// A daemon started from inside the child, ended by its id when the scope ends.
struct Daemon {
  // Minus one stands for no process. stop() must not pass it on, since kill with -1 signals every
  // process the caller may signal.
  pid_t pid = -1;
  // True means that the process was spawned, not that it is ready to serve; callers wait for its
  // socket or port before they go on.
  bool start(const std::vector<std::string>& argv, const std::string& out_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the output file
    // when it is copied to 2.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The pointer arrays below point into these copies, so a and env must stay alive and unchanged
    // until posix_spawn returns.
    std::vector<std::string> a = argv, env = corvane_test::plain_env();
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // After a failed spawn the content of pid is not specified; the reset makes a later stop() do
    // nothing.
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // The condition itself reaps the process once it has ended. After five seconds without that,
    // SIGKILL follows with a blocking wait, so no zombie is left behind.
    if (!until(5000, [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; })) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~Daemon() { stop(); }
};

// Epoch ms of "YYYY-MM-DDThh:mm:ss.mmm+hh:mm".
std::int64_t parse_rfc3339_ms(const std::string& t) {
  std::tm tm{};
  if (t.size() != 29 || !::strptime(t.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  const int off = (t[23] == '-' ? -1 : 1) * (std::stoi(t.substr(24, 2)) * 3600 + std::stoi(t.substr(27, 2)) * 60);
  return (static_cast<std::int64_t>(::timegm(&tm)) - off) * 1000 + std::stoi(t.substr(20, 3));
}

// Wall-clock milliseconds since the epoch, given to the AgentHost as its clock.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Policy id and function match the policy in base_config. The evidence carries quotes, a line
// break and brackets on purpose, to show what each destination's format does to them.
std::vector<UnauthorizedAccessReport_Local> one_report() {
  UnauthorizedAccessReport_Local r;
  r.mstr_pid = HString("P-1");
  r.mi_function = 0x8000;
  r.mb_flag = true;
  r.mstr_evidence = HString(u"eth0 \"up\"\nroute ]default[");
  return {r};
}

corvane::AgentConfig base_config() {
  corvane::AgentConfig c;
  c.agent_id = "agent-7";
  c.agent_title = "Front desk";
  c.user_name = "alice";
  c.sinks.journal = false;
  c.sinks.retry_first_s = 30;  // the test says when to try again
  c.policies.push_back({"P-1", {0x8000}, {3}, {{0x8000, "net=internet,block=ip,audit=yes_try,pop=once"}}});
  return c;
}

// Gives "pending error", for example "1 journald is not running" while one entry waits and "0 "
// when all is delivered and no error stands. "?" means the outbox could not be read or does not
// have exactly one destination.
std::string destination_state(corvane::AgentHost& host) {
  std::vector<corvane::DestinationState> d;
  if (!host.outbox()->destinations(d) || d.size() != 1) return "?";
  return std::to_string(d[0].pending) + " " + d[0].last_error;
}

// The -1 for an unreadable state keeps a wait for "at least two failures" from ending by mistake.
std::int64_t failures(corvane::AgentHost& host) {
  std::vector<corvane::DestinationState> d;
  return host.outbox()->destinations(d) && d.size() == 1 ? d[0].failures : -1;
}

// The core with its outbox in d, a report handed over while its one destination is absent.
struct Core {
  corvane::AlarmCenter alarms{60000};
  corvane::AgentHost host;
  explicit Core(const corvane::AgentConfig& cfg)
      : host(cfg, alarms, [](const std::string&) {}, now_ms, [](const std::string&) {}) {
    host.set_net_control([](int, std::string*) { return 0; });
  }
  // "pending error" of the destination once it failed, or "!why".
  std::string hand_over_while_down(const std::string& d) {
    std::string why;
    if (!host.open_outbox(d + "/outbox.db", &why)) return "!" + why;
    host.start_delivery();
    int status = -1;
    // The ping probe's line just before the plug-in files its incident.
    host.triggers().line("[2][HTestCanPing:70] ping OK:198.18.1.1");
    host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
    if (status != 0) return "!report refused";
    if (!until(10000, [&] { return destination_state(host).size() > 2; })) return "!no error recorded";
    return destination_state(host);
  }
};

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. If it fails,
    // path stays empty: SetUp then fails the test and the destructor removes nothing.
    char t[] = "/tmp/corvane-sinks-XXXXXX";
    path = ::mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

class Sinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes mount and network namespaces";
    ASSERT_FALSE(dir.path.empty());
  }
  TempDir dir;
};

// In a child's private mount namespace: /run and the journal folder on tmpfs, a volatile
// journald configuration and the package's catalog compiled in place of the machine's. ""
// or "!why".
std::string private_journal(const std::string& d) {
  if (const std::string e = journal_of_its_own(d); !e.empty()) return e;
  // The package's catalog, compiled as the package's trigger does, in place of the machine's.
  std::filesystem::create_directories(d + "/root/usr/lib/systemd/catalog");
  std::filesystem::copy_file(CORVANE_CATALOG, d + "/root/usr/lib/systemd/catalog/corvane-agent.catalog");
  if (run_program({"/usr/bin/journalctl", "--root=" + d + "/root", "--update-catalog"}).exit_code != 0)
    return "!catalog not compiled";
  if (::mount((d + "/root/var/lib/systemd/catalog").c_str(), "/var/lib/systemd/catalog", nullptr, MS_BIND,
              nullptr) != 0)
    return "!catalog not mounted";
  return "";
}

// The journal: one entry per kind with its MESSAGE_ID and fields, explained by the catalog.
TEST_F(Sinks, JournalTakesEveryKindWithItsFieldsAndTheCatalogExplainsIt) {
  if (::access("/lib/systemd/systemd-journald", X_OK) != 0) GTEST_SKIP() << "systemd-journald is not installed";
  const std::string d = dir.path;
  auto out = in_new_namespaces(false, [&]() -> std::string {
    if (const std::string fault = private_journal(d); !fault.empty()) return fault;

    corvane::AgentConfig cfg = base_config();
    cfg.sinks.journal = true;
    cfg.sinks.journal_auto = false;  // asked for: the entry waits until journald runs
    cfg.folders.data_dir = d;
    Core core(cfg);
    corvane::AgentHost& host = core.host;
    // No journald yet: the entry waits with the error.
    const std::string before = core.hand_over_while_down(d);
    if (before.rfind("!", 0) == 0) return before;

    Daemon journald;
    if (!journald.start({"/lib/systemd/systemd-journald"}, d + "/journald.out")) return "!journald";
    if (!until(10000, [] { return ::access("/run/systemd/journal/socket", F_OK) == 0; })) return "!no socket";
    host.retry_now();
    host.network_control(60, 2, "");
    host.pop_alarm_message("This computer reached a network it may not reach.", "Unauthorized network outreach", "4");
    host.network_control(0, 2, "");
    host.observe_marker(pal::RegStatus::absent);
    host.observe_marker(pal::RegStatus::found);
    // As corvane-agent checkin leaves it before it removes the marker.
    corvane::CheckinNote note = corvane::this_process_checkin(now_ms());
    note.sudo_user = "alice";
    note.command = "corvane-agent checkin";
    if (!corvane::write_checkin_note(d, note, nullptr)) return "!check-in note";
    host.observe_marker(pal::RegStatus::absent);
    host.record_event(corvane::event_kind::policy_refused, "policy file not taken: x.toml:3: bad",
                      {{"reason", "x.toml:3: bad"}, {"file", "/etc/x.toml"}});
    // Two refused drops, as nft words them: one spell, one entry.
    host.set_net_control([](int, std::string* err) {
      *err = "Error: Could not process rule: Operation not permitted\nadd table inet corvane_block\n^^^^\n";
      return -1;
    });
    host.network_control(60, 2, "");
    host.network_control(60, 2, "");
    if (!until(10000, [&] { return host.outbox()->count() == 0; })) return "!not delivered: " + destination_state(host);
    host.stop_delivery();
    const std::vector<std::string> read = {"/usr/bin/journalctl", "--directory=/run/log/journal", "--no-pager",
                                           "SYSLOG_IDENTIFIER=corvane-agent"};
    std::string json;
    until(5000, [&] {
      std::vector<std::string> q = read;
      q.push_back("-o");
      q.push_back("json");
      json = run_program(q).out;
      return std::count(json.begin(), json.end(), '\n') >= 9;
    });
    // The catalog's explanations and the incidents as JSON (the guide's own queries, which
    // also name the agent's unit and uid, run in NoDocumentedQueryShowsAUsersForgedEntry).
    const std::string as_json = run_program({"/usr/bin/journalctl", "-o", "json", "CORVANE_KIND=incident"}).out;
    const std::string explained =
        run_program({"/usr/bin/journalctl", "-x", "MESSAGE_ID=249b5ba524dc40b98cc0f244458077b0"}).out;
    const std::string failed =
        run_program({"/usr/bin/journalctl", "-x", "-p", "err", "MESSAGE_ID=" + corvane::message_id_of("block-failed")}).out;
    return before + "\n" + corvane::full_host_name() + "\n" + json + "---\n" + as_json + "---\n" + explained + "---\n" + failed;
  });
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  std::istringstream in(*out);
  std::string before;
  std::getline(in, before);
  EXPECT_EQ(before.rfind("1 journald is not running", 0), 0u) << before;
  std::string host;
  std::getline(in, host);

  std::map<std::string, std::vector<nlohmann::json>> by_kind;
  std::string line;
  while (std::getline(in, line) && line != "---") {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    const std::string kind = j.value("CORVANE_KIND", "");
    EXPECT_EQ(j.value("MESSAGE_ID", ""), corvane::message_id_of(kind)) << line;
    EXPECT_EQ(j.value("CORVANE_REPORT_ID", "").size(), 32u) << line;
    // The agent's build machine is nobody's business: no source location in any entry.
    for (const char* code : {"CODE_FILE", "CODE_LINE", "CODE_FUNC"}) EXPECT_FALSE(j.contains(code)) << line;
    // Kind first and id last, for tools that keep only the message; who and when in each.
    const std::string message = j.value("MESSAGE", "");
    EXPECT_EQ(message.rfind(kind, 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(" [report " + j.value("CORVANE_REPORT_ID", "") + "]")) << message;
    EXPECT_EQ(j.value("CORVANE_AGENT_ID", ""), "agent-7") << line;
    EXPECT_EQ(j.value("CORVANE_HOST_NAME", ""), host) << line;
    EXPECT_FALSE(j.value("CORVANE_EVENT_TIME", "").empty()) << line;
    by_kind[kind].push_back(j);
  }
  ASSERT_EQ(by_kind["incident"].size(), 1u);
  const auto& inc = by_kind["incident"][0];
  const std::string id = inc.value("CORVANE_REPORT_ID", "");
  const std::vector<std::pair<const char*, std::string>> fields = {
      {"MESSAGE", "incident: unauthorized network outreach under policy P-1, block ip: eth0 \"up\"; route ]default[ "
                  "[report " + id + "]"},
      {"PRIORITY", "4"},
      {"MESSAGE_ID", corvane::message_id_of("incident")},
      {"SYSLOG_IDENTIFIER", "corvane-agent"},
      {"CORVANE_KIND", "incident"},
      {"CORVANE_POLICY_ID", "P-1"},
      {"CORVANE_BLOCK_KIND", "ip"},
      {"CORVANE_FUNCTION", "0x8000"},
      {"CORVANE_AGE_S", "0"},
      {"CORVANE_OFFLINE", "0"},
      {"CORVANE_USER", "alice"},
      {"CORVANE_EVIDENCE", "eth0 \"up\"\nroute ]default["},
      {"CORVANE_PLUG", "HostSecurity"},
      {"CORVANE_CATA", "UnauthAccess"},
      {"CORVANE_TRIGGER_PROBE", "ping"},
      {"CORVANE_TRIGGER_TARGET", "198.18.1.1"},
      {"CORVANE_AGENT_ID", "agent-7"},
      {"CORVANE_AGENT_TITLE", "Front desk"},
      {"CORVANE_HOST_NAME", host},
  };
  for (const auto& [name, want] : fields) EXPECT_EQ(inc.value(name, "(missing)"), want) << name;
  // The incident's own time, and the wait it had while journald was down: the entry's time
  // is that much later.
  const std::string event_time = inc.value("CORVANE_EVENT_TIME", "");
  EXPECT_EQ(event_time.size(), 29u) << event_time;
  EXPECT_EQ(inc.value("CORVANE_TRIGGER_TIME", "").size(), 29u) << inc.dump();
  const double wait_s = std::stod(inc.value("CORVANE_WAIT_S", "-1"));
  const double entry_late_s =
      (std::stod(inc.value("__REALTIME_TIMESTAMP", "0")) / 1000.0 - static_cast<double>(parse_rfc3339_ms(event_time))) /
      1000.0;
  EXPECT_GT(wait_s, 0.0);
  EXPECT_NEAR(wait_s, entry_late_s, 1.0) << event_time;
  ASSERT_EQ(by_kind["block-begun"].size(), 2u);
  EXPECT_EQ(by_kind["block-begun"][0].value("CORVANE_BLOCK_KIND", ""), "ip");
  EXPECT_EQ(by_kind["block-begun"][0].value("CORVANE_DURATION_S", ""), "60");
  EXPECT_EQ(by_kind["block-begun"][1].value("CORVANE_BLOCK_KIND", ""), "card");
  ASSERT_EQ(by_kind["block-lifted"].size(), 2u);
  ASSERT_EQ(by_kind["alarm"].size(), 1u);
  EXPECT_EQ(by_kind["alarm"][0].value("CORVANE_ALARM_KIND", ""), "repeat");
  EXPECT_EQ(by_kind["alarm"][0].value("CORVANE_ALARM_KIND_CODE", ""), "4");
  ASSERT_EQ(by_kind["checkin"].size(), 1u);
  const auto& checkin = by_kind["checkin"][0];
  EXPECT_EQ(checkin.value("CORVANE_CHECKIN_BY", ""), "check-in");
  EXPECT_EQ(checkin.value("CORVANE_CHECKIN_UID", ""), std::to_string(::getuid()));
  EXPECT_EQ(checkin.value("CORVANE_CHECKIN_SUDO_USER", ""), "alice");
  EXPECT_EQ(checkin.value("CORVANE_CHECKIN_COMMAND", ""), "corvane-agent checkin");
  EXPECT_NE(checkin.value("MESSAGE", "").find("through sudo by alice, with \"corvane-agent checkin\""), std::string::npos)
      << checkin.dump();
  EXPECT_EQ(by_kind["block-begun"][0].value("MESSAGE", "").rfind("block-begun: all IP traffic but loopback dropped for 1 min", 0),
            0u);
  ASSERT_EQ(by_kind["policy-refused"].size(), 1u);
  EXPECT_EQ(by_kind["policy-refused"][0].value("CORVANE_REASON", ""), "x.toml:3: bad");
  ASSERT_EQ(by_kind["block-failed"].size(), 1u) << "one entry per refused drop";
  EXPECT_EQ(by_kind["block-failed"][0].value("PRIORITY", ""), "3");
  EXPECT_EQ(by_kind["block-failed"][0].value("CORVANE_BLOCK_KIND", ""), "ip");
  EXPECT_EQ(by_kind["block-failed"][0].value("CORVANE_REASON", ""), "Error: Could not process rule: Operation not permitted");

  std::string as_json;
  std::getline(in, as_json);
  EXPECT_EQ(nlohmann::json::parse(as_json, nullptr, false).value("CORVANE_POLICY_ID", ""), "P-1") << as_json;
  std::getline(in, line);
  EXPECT_EQ(line, "---") << "more than one incident";
  std::string explained;
  while (std::getline(in, line) && line != "---") explained += line + "\n";
  EXPECT_NE(explained.find("Subject: Unauthorized network outreach under policy P-1"), std::string::npos) << explained;
  EXPECT_NE(explained.find("What to do"), std::string::npos) << explained;
  std::string failed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(failed.find("Subject: Network block cannot be applied (ip)"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Could not process rule: Operation not permitted"), std::string::npos) << failed;
}

// The outbox on a disk that fills up: the core refuses what it cannot write (so that the
// plug-in keeps it) and keeps everything it took.
TEST_F(Sinks, AFullDiskMakesTheCoreRefuseAndKeepWhatItTook) {
  const std::string d = dir.path;
  auto out = in_new_namespaces(false, [&]() -> std::string {
    std::filesystem::create_directories(d + "/small");
    // 200 reports with 16,000 bytes of evidence make 3,200,000 bytes, while this disk holds
    // 524,288, so the loop below should meet a refusal long before its limit.
    if (::mount("tmpfs", (d + "/small").c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) return "!tmpfs";
    corvane::AgentConfig cfg = base_config();
    cfg.server_url = "http://127.0.0.1:9";  // nobody: every report stays
    Core core(cfg);
    std::string why;
    // start_delivery is not called in this test, so the outbox count changes through the reports
    // alone.
    if (!core.host.open_outbox(d + "/small/outbox.db", &why)) return "!" + why;
    UnauthorizedAccessReport_Local r = one_report()[0];
    r.mstr_evidence = HString(std::string(16000, 'e').c_str());
    int taken = 0, status = 0;
    // Ends at the first refusal and leaves its status in place for the text sent back; taken
    // counts the accepted reports alone.
    for (int i = 0; i < 200 && status == 0; ++i) {
      core.host.report_to_core("HostSecurity", "UnauthAccess", {r}, 0, status);
      if (status == 0) ++taken;
    }
    // Counted after the refusal, so it shows both a lost report and a refused one that was stored
    // all the same.
    const std::int64_t kept = core.host.outbox()->count();
    return std::to_string(status) + " " + std::to_string(taken) + " " + std::to_string(kept);
  });
  ASSERT_TRUE(out.has_value());
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  int status = 0, taken = 0;
  long long kept = 0;
  ASSERT_EQ(std::sscanf(out->c_str(), "%d %d %lld", &status, &taken, &kept), 3) << *out;
  EXPECT_NE(status, 0) << "a full disk was not a refusal";
  EXPECT_GT(taken, 0);
  // Reaching 200 would mean that the disk never filled and the test proved nothing.
  EXPECT_LT(taken, 200);
  EXPECT_EQ(kept, taken) << "a report the core took is gone";
}

struct RelpCase {
  const char* name;
  bool tls;
  const char* cert;   // the collector's certificate, by its file name
  const char* peer;   // the name the agent permits for the collector's certificate; "": the host
  bool delivered;
  const char* error;  // a part of the last error while it is not
  mode_t key_mode = 0600;  // of the agent's private key
  std::string client = "agent.lab";  // the certificate the agent shows the collector; "" none
};
// Lets gtest show a case by its name in place of the raw bytes of the struct.
void PrintTo(const RelpCase& c, std::ostream* os) { *os << c.name; }
class RelpSinks : public Sinks, public ::testing::WithParamInterface<RelpCase> {};

// Each name "n" gets a certificate n.pem naming DNS:n; "n=SAN" one naming SAN instead. By
// default the collector's certificates as real collectors have them: a host name, or only the
// address it is reached by (an IP name), or another address.
bool make_certs(const std::string& d,
                const std::vector<std::string>& names = {"collector.lab", "agent.lab", "collector.ip=IP:127.0.0.1",
                                                         "collector.otherip=IP:198.18.0.9"}) {
  auto ok = [](const std::vector<std::string>& a) { return run_program(a).exit_code == 0; };
  if (!ok({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
           d + "/ca.pem", "-days", "2", "-subj", "/CN=Lab CA"}))
    return false;
  for (const std::string& wanted : names) {
    const size_t eq = wanted.find('=');
    const std::string n = wanted.substr(0, eq);
    const std::string san = eq == std::string::npos ? "DNS:" + n : wanted.substr(eq + 1);
    std::ofstream(d + "/" + n + ".ext") << "subjectAltName=" << san << "\n";
    if (!ok({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + n + ".key", "-out",
             d + "/" + n + ".csr", "-subj", "/CN=" + n}) ||
        !ok({"/usr/bin/openssl", "x509", "-req", "-in", d + "/" + n + ".csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/" + n + ".pem", "-days", "2", "-extfile",
             d + "/" + n + ".ext"}))
      return false;
  }
  // One the lab's CA never signed.
  return ok({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/collector.self.key",
             "-out", d + "/collector.self.pem", "-days", "2", "-subj", "/CN=collector.lab", "-addext",
             "subjectAltName=DNS:collector.lab"});
}

bool port_open(int port, const char* addr = "127.0.0.1") { return corvane_test::tcp_port_open(addr, port); }

constexpr int kPort = 2514;  // rsyslogd's alone: the namespace is the test's

// rsyslogd in the test's network namespace takes RFC 5424 messages with the fields as
// structured data; a report arrives once, with its id, after the collector came up.
TEST_P(RelpSinks, CollectorGetsTheReportAfterItComesUp) {
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0 || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so"))
    GTEST_SKIP() << "rsyslog and rsyslog-relp are not installed";
  const RelpCase& c = GetParam();
  const std::string d = dir.path;
  if (c.tls) {
    ASSERT_TRUE(make_certs(d)) << "openssl could not make the lab's certificates";
    ASSERT_EQ(::chmod((d + "/agent.lab.key").c_str(), c.key_mode), 0);
  }
  std::ofstream(d + "/rsyslog.conf")
      << "global(workDirectory=\"" << d << "\")\n"
      << "module(load=\"imrelp\")\n"
      << "input(type=\"imrelp\" port=\"" << kPort << "\" address=\"127.0.0.1\""
      << (c.tls ? " tls=\"on\" tls.caCert=\"" + d + "/ca.pem\" tls.myCert=\"" + d + "/" + c.cert + ".pem\"" +
                      " tls.myPrivKey=\"" + d + "/" + c.cert + ".key\" tls.authMode=\"name\"" +
                      " tls.permittedPeer=[\"agent.lab\"]"
                : std::string())
      << ")\n"
      << "template(name=\"fields\" type=\"string\" string=\"%msgid% %structured-data% %msg%\\n\")\n"
      << "action(type=\"omfile\" file=\"" << d << "/collected.log\" template=\"fields\")\n";
  auto out = in_new_namespaces(true, [&]() -> std::string {
    // As `run` does: a collector that drops a refused client mid-write must not end the sender.
    ::signal(SIGPIPE, SIG_IGN);
    corvane::AgentConfig cfg = base_config();
    cfg.sinks.relp.host = "127.0.0.1";
    cfg.sinks.relp.port = kPort;
    cfg.sinks.relp.timeout_s = 3;
    if (c.tls) {
      cfg.sinks.relp.tls = true;
      cfg.sinks.relp.ca_file = d + "/ca.pem";
      if (!c.client.empty()) {
        cfg.sinks.relp.cert_file = d + "/" + c.client + ".pem";
        cfg.sinks.relp.key_file = d + "/" + c.client + ".key";
      }
      if (*c.peer) cfg.sinks.relp.permitted_peers = {c.peer};
    }
    Core core(cfg);
    corvane::AgentHost& host = core.host;
    const std::string down = core.hand_over_while_down(d);
    if (down.rfind("!", 0) == 0) return down;

    Daemon rsyslogd;
    if (!rsyslogd.start({"/usr/sbin/rsyslogd", "-n", "-f", d + "/rsyslog.conf", "-i", d + "/rsyslogd.pid"},
                        d + "/rsyslogd.out"))
      return "!rsyslogd";
    if (!until(10000, [] { return port_open(kPort); })) return "!rsyslogd does not listen: " + slurp(d + "/rsyslogd.out");
    host.retry_now();
    host.record_event(corvane::event_kind::checkin, "an administrator checked in", {});
    // Delivered, or refused once more now that the collector runs.
    until(10000, [&] { return host.outbox()->count() == 0 || failures(host) >= 2; });
    const std::string up = destination_state(host);
    host.stop_delivery();
    rsyslogd.stop();  // its file is complete once it ended
    return down + "\n" + up + "\n" + slurp(d + "/collected.log");
  });
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  std::istringstream in(*out);
  std::string down, up;
  std::getline(in, down);
  std::getline(in, up);
  // A refused file is refused before any connection is tried.
  const std::string first = c.key_mode == 0600 ? "1 cannot open a RELP session with 127.0.0.1:2514" : std::string("1 ") + c.error;
  EXPECT_EQ(down.rfind(first, 0), 0u) << down;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (!c.delivered) {
    EXPECT_EQ(up.rfind("2 ", 0), 0u) << up;
    EXPECT_NE(up.find(c.error), std::string::npos) << up;
    EXPECT_TRUE(lines.empty()) << *out;
    return;
  }
  EXPECT_EQ(up, "0 ");
  ASSERT_EQ(lines.size(), 2u) << *out;
  const std::string& inc = lines[0];
  EXPECT_EQ(inc.rfind("incident [corvane@32473 message_id=\"" + corvane::message_id_of("incident") + "\" kind=\"incident\" report_id=\"", 0), 0u) << inc;
  EXPECT_NE(inc.find(" policy_id=\"P-1\" block_kind=\"ip\" function=\"0x8000\" age_s=\"0\""), std::string::npos) << inc;
  // The evidence once, in the text (on one line), not again as a field.
  EXPECT_EQ(inc.find("evidence="), std::string::npos) << inc;
  const auto id_at = inc.find(" report_id=\"");
  ASSERT_NE(id_at, std::string::npos) << inc;
  const std::string id = inc.substr(id_at + 12, 32);
  EXPECT_NE(inc.find("] incident: unauthorized network outreach under policy P-1, block ip: eth0 \"up\"; route ]default[ [report"),
            std::string::npos)
      << inc;
  EXPECT_TRUE(inc.ends_with(" [report " + id + "]")) << inc;
  for (const std::string field : {"trigger_probe=\"ping\"", "trigger_target=\"198.18.1.1\"", "agent_id=\"agent-7\"",
                                  "agent_title=\"Front desk\"", "user=\"alice\"", "host_name=\"", "event_time=\"",
                                  "trigger_time=\"", "wait_s=\""})
    EXPECT_NE(inc.find(" " + field), std::string::npos) << field << " in " << inc;
  EXPECT_EQ(lines[1].rfind("checkin [corvane@32473 message_id=\"" + corvane::message_id_of("checkin") + "\"", 0), 0u)
      << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Collectors, RelpSinks,
                         ::testing::Values(RelpCase{"plain", false, "", "", true, ""},
                                           RelpCase{"tls", true, "collector.lab", "collector.lab", true, ""},
                                           // An address host matches the certificate's IP name.
                                           RelpCase{"tls_ip_name", true, "collector.ip", "", true, ""},
                                           // The refusal names the host, the certificate's
                                           // names and the setting that would accept it.
                                           RelpCase{"tls_wrong_name", true, "collector.lab", "other.lab", false,
                                                    "its certificate names DNS:collector.lab, CN:collector.lab, none of "
                                                    "\"other.lab\" (host \"127.0.0.1\"); to accept it, set [sinks.relp] "
                                                    "host or permitted_peers = [\"collector.lab\"]"},
                                           RelpCase{"tls_untrusted", true, "collector.self", "collector.lab", false,
                                                    "its certificate is refused against"},
                                           RelpCase{"tls_other_address", true, "collector.otherip", "", false,
                                                    "its certificate names IP:198.18.0.9, CN:collector.otherip, none of "
                                                    "\"127.0.0.1\" (host \"127.0.0.1\"); to accept it, set [sinks.relp] "
                                                    "host or permitted_peers = [\"198.18.0.9\"]"},
                                           RelpCase{"tls_key_others_read", true, "collector.lab", "collector.lab", false,
                                                    "RELP TLS file refused: sinks.relp.key_file: ", 0644},
                                           // The collector takes only the permitted agents' certificates.
                                           RelpCase{"tls_client_without_certificate", true, "collector.lab",
                                                    "collector.lab", false, "RELP session", 0600, ""},
                                           RelpCase{"tls_client_of_another_name", true, "collector.lab",
                                                    "collector.lab", false, "RELP session", 0600, "collector.lab"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first indented block after the guide's line holding `after`.
std::string guide_block(const std::string& after) {
  std::istringstream in(slurp(CORVANE_DOCS_DIR "/admin-guide.md"));
  std::string block;
  bool found = false;
  for (std::string l; std::getline(in, l);) {
    if (!found) {
      found = l.find(after) != std::string::npos;
      continue;
    }
    const bool indented = l.rfind("    ", 0) == 0;
    if (block.empty() && !indented) continue;  // the rest of the paragraph
    if (!indented) break;
    block += l.substr(4) + "\n";
  }
  return block;
}

// In the child's mount namespace: a /dev of its own with the common devices (the daemons
// make their sockets there, not in this machine's /dev), and no kernel log to read.
std::string private_dev(const std::string& d) {
  const std::string host = d + "/hostdev";
  std::filesystem::create_directories(host);
  if (::mount("/dev", host.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return std::string("!/dev: ") + std::strerror(errno);
  for (const char* node : {"null", "zero", "random", "urandom"}) {
    const std::string to = std::string("/dev/") + node;
    std::ofstream{to};
    if (::mount((host + "/" + node).c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return "!" + to;
  }
  if (::mount("/dev/null", "/proc/kmsg", nullptr, MS_BIND, nullptr) != 0) return "!/proc/kmsg";
  return "";
}

// The guide's rsyslog snippet, pasted as it says into /etc/rsyslog.d/ beside Debian's own
// /etc/rsyslog.conf of the rsyslog package, run as the service runs it: the agent's
// messages land whole in their own file as RFC 5424 with the structured data, and in none
// of Debian's files.
TEST_F(Sinks, TheGuidesRsyslogSnippetInDebiansDefaultConfigurationKeepsTheMessagesWholeInTheirFile) {
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0 || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so"))
    GTEST_SKIP() << "rsyslog and rsyslog-relp are not installed";
  if (run_program({"/usr/bin/dpkg", "--verify", "rsyslog"}).out.find("/etc/rsyslog.conf") != std::string::npos)
    GTEST_SKIP() << "this machine's /etc/rsyslog.conf is not Debian's own";
  const std::string snippet = guide_block("Put this into");
  ASSERT_NE(snippet.find("ruleset("), std::string::npos) << "the guide's snippet moved:\n" << snippet;
  const std::string d = dir.path;
  ASSERT_TRUE(make_certs(d, {"collector.example.org", "agent.example.org"})) << "openssl could not make the certificates";
  auto out = in_new_namespaces(true, [&]() -> std::string {
    // The collector's own folders, the test's: Debian's configuration writes there.
    for (const char* f : {"/etc/rsyslog.d", "/var/log", "/var/spool", "/run"})
      if (::mount("tmpfs", f, "tmpfs", 0, "mode=0755") != 0) return std::string("!tmpfs on ") + f;
    const std::string dev = private_dev(d);
    if (!dev.empty()) return dev;
    std::filesystem::create_directories("/var/spool/rsyslog");
    std::filesystem::copy_file(d + "/ca.pem", "/etc/rsyslog.d/ca.pem");
    std::filesystem::copy_file(d + "/collector.example.org.pem", "/etc/rsyslog.d/collector.pem");
    std::filesystem::copy_file(d + "/collector.example.org.key", "/etc/rsyslog.d/collector.key");
    std::ofstream("/etc/rsyslog.d/corvane.conf") << snippet;
    corvane::AgentConfig cfg = base_config();
    cfg.sinks.relp.host = "127.0.0.1";
    cfg.sinks.relp.port = kPort;
    cfg.sinks.relp.timeout_s = 3;
    cfg.sinks.relp.tls = true;
    cfg.sinks.relp.ca_file = d + "/ca.pem";
    cfg.sinks.relp.cert_file = d + "/agent.example.org.pem";
    cfg.sinks.relp.key_file = d + "/agent.example.org.key";
    cfg.sinks.relp.permitted_peers = {"collector.example.org"};
    Core core(cfg);
    const std::string down = core.hand_over_while_down(d);
    if (down.rfind("!", 0) == 0) return down;
    Daemon rsyslogd;
    if (!rsyslogd.start({"/usr/sbin/rsyslogd", "-n", "-iNONE"}, d + "/rsyslogd.out")) return "!rsyslogd";
    if (!until(10000, [] { return port_open(kPort); })) return "!rsyslogd does not listen: " + slurp(d + "/rsyslogd.out");
    core.host.retry_now();
    const bool sent = until(10000, [&] { return core.host.outbox()->count() == 0; });
    const std::string state = destination_state(core.host);
    core.host.stop_delivery();
    rsyslogd.stop();  // its files are complete once it ended
    if (!sent) return "!not delivered: " + state + "\n" + slurp(d + "/rsyslogd.out");
    std::string debians;
    for (const auto& e : std::filesystem::directory_iterator("/var/log"))
      if (e.is_regular_file()) debians += slurp(e.path().string());
    return slurp("/var/log/corvane/agents.log") + "\f" + debians + "\f" + slurp(d + "/rsyslogd.out");
  });
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  const std::string own = out->substr(0, out->find('\f'));
  const std::string rest = out->substr(own.size() + 1);
  const std::string debians = rest.substr(0, rest.find('\f'));
  EXPECT_EQ(debians.find("corvane"), std::string::npos) << "an agent's message reached Debian's files:\n" << debians;
  EXPECT_EQ(debians.find("incident"), std::string::npos) << debians;
  // One line: the RFC 5424 header, the structured data with the report id, the message.
  const std::regex rfc5424(
      "<36>1 \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?([+-]\\d\\d:\\d\\d|Z) \\S+ corvane-agent \\d+ incident "
      "\\[corvane@32473 message_id=\"249b5ba524dc40b98cc0f244458077b0\" kind=\"incident\" report_id=\"([0-9a-f]{32})\" "
      "[^\n]*\\] incident: [^\n]* \\[report ([0-9a-f]{32})\\]\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(own, m, rfc5424)) << "agents.log:\n" << own << "\nrsyslogd:\n" << rest.substr(debians.size());
  EXPECT_EQ(m[3], m[4]);
  // The evidence once, in the text.
  EXPECT_EQ(own.find(" evidence="), std::string::npos) << own;
  EXPECT_NE(own.find("block ip: eth0 \"up\"; route ]default[ [report"), std::string::npos) << own;
}

// The guide's fleet journal: systemd-journal-upload on the agent's machine, with the guide's
// journal-upload.conf, to systemd-journal-remote on the collector, with its
// journal-remote.conf, over TLS with the names the guide gives; there the incident has every
// field and journalctl -x explains it from the catalog the guide has copied there.
TEST_F(Sinks, TheGuidesFleetJournalCarriesTheEntriesAndTheCatalogExplainsThemThere) {
  for (const char* p : {"/lib/systemd/systemd-journald", "/lib/systemd/systemd-journal-remote",
                        "/lib/systemd/systemd-journal-upload"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs systemd-journal-remote)";
  for (const char* p : {"/etc/systemd/journal-upload.conf", "/etc/systemd/journal-remote.conf", "/etc/systemd/journald.conf"})
    if (::access(p, F_OK) != 0) GTEST_SKIP() << p << " is missing: the test puts the guide's text over it";
  // The services' users, as the package made them.
  const passwd* remote_pw = ::getpwnam("systemd-journal-remote");
  const group* journal_gr = ::getgrnam("systemd-journal");
  if (!remote_pw || !journal_gr) GTEST_SKIP() << "no user systemd-journal-remote or group systemd-journal";
  const uid_t remote_uid = remote_pw->pw_uid;
  const gid_t journal_gid = journal_gr->gr_gid;
  // The commands that put each machine's key and certificate in place, as the guide has them.
  const std::string collector_keys = guide_block("On the collector, from the folder holding its key");
  const std::string agent_keys = guide_block("On each agent (its service has the group");
  ASSERT_NE(collector_keys.find("collector.key"), std::string::npos) << collector_keys;
  ASSERT_NE(agent_keys.find("agent.key"), std::string::npos) << agent_keys;
  const std::string remote_conf = guide_block("and `/etc/systemd/journal-remote.conf`:");
  const std::string upload_conf = guide_block("and `/etc/systemd/journal-upload.conf`:");
  ASSERT_EQ(remote_conf.rfind("[Remote]\n", 0), 0u) << remote_conf;
  ASSERT_EQ(upload_conf.rfind("[Upload]\n", 0), 0u) << upload_conf;
  const std::string d = dir.path;
  ASSERT_TRUE(make_certs(d, {"logs.example.org", "agent.example.org"})) << "openssl could not make the certificates";
  std::ofstream(d + "/hosts") << "127.0.0.1 localhost logs.example.org\n";
  std::ofstream(d + "/journald.conf") << "[Journal]\nStorage=volatile\nReadKMSG=no\nForwardToSyslog=no\n";
  std::ofstream(d + "/journal-remote.conf") << remote_conf;
  std::ofstream(d + "/journal-upload.conf") << upload_conf;
  auto out = in_new_namespaces(true, [&]() -> std::string {
    // The two machines' folders, the test's: none of this machine's journal, state or catalog.
    for (const char* f : {"/run", "/var/log", "/var/lib/systemd", "/etc/ssl", "/usr/local"})
      if (::mount("tmpfs", f, "tmpfs", 0, "mode=0755") != 0) return std::string("!tmpfs on ") + f;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {d + "/hosts", "/etc/hosts"},
             {d + "/journald.conf", "/etc/systemd/journald.conf"},
             {d + "/journal-remote.conf", "/etc/systemd/journal-remote.conf"},
             {d + "/journal-upload.conf", "/etc/systemd/journal-upload.conf"}})
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return "!bind " + to;
    // The units' LogsDirectory= and StateDirectory=, which systemd would make for their users.
    for (const char* f : {"/var/lib/systemd/journal-upload", "/var/log/journal/remote", "/var/lib/systemd/catalog",
                          "/usr/local/lib/systemd/catalog"})
      std::filesystem::create_directories(f);
    if (::chown("/var/log/journal/remote", remote_uid, remote_uid) != 0 ||
        ::chown("/var/lib/systemd/journal-upload", 65534, 65534) != 0)
      return "!chown";
    // Each machine's files as the administrator has them at hand, then the guide's commands.
    const std::string keys = d + "/keys";
    std::filesystem::create_directories(keys);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"ca.pem", "office-ca.pem"},
             {"logs.example.org.key", "collector.key"},
             {"logs.example.org.pem", "collector.pem"},
             {"agent.example.org.key", "agent.key"},
             {"agent.example.org.pem", "agent.pem"}})
      std::filesystem::copy_file(d + "/" + from, keys + "/" + to);
    std::istringstream commands(collector_keys + agent_keys);
    for (std::string l; std::getline(commands, l);) {
      if (l.rfind("# ", 0) != 0) return "!not a command: " + l;
      auto r = run_program({"/bin/sh", "-c", "cd '" + keys + "' && " + l.substr(2)});
      if (r.exit_code != 0) return "!" + l + ": " + r.out;
    }
    // The collector's catalog, as the guide has it installed.
    std::filesystem::copy_file(CORVANE_CATALOG, "/usr/local/lib/systemd/catalog/corvane-agent.catalog");
    if (run_program({"/usr/bin/journalctl", "--update-catalog"}).exit_code != 0) return "!catalog not compiled";

    Daemon journald, remote, upload;
    if (!journald.start({"/lib/systemd/systemd-journald"}, d + "/journald.out")) return "!journald";
    if (!until(10000, [] { return ::access("/run/systemd/journal/socket", F_OK) == 0; })) return "!no journal socket";
    // The journal's folders readable by the group systemd-journal, as systemd-tmpfiles makes them
    // at boot (only the namespace's /run/log/journal).
    if (run_program({"/usr/bin/systemd-tmpfiles", "--create", "--prefix=/run/log/journal"}).exit_code != 0)
      return "!systemd-tmpfiles";
    // As their units run them (the socket unit's port given directly).
    const std::string remote_user = std::to_string(remote_uid);
    if (!remote.start({"/usr/bin/setpriv", "--reuid=" + remote_user, "--regid=" + remote_user, "--clear-groups",
                       "/lib/systemd/systemd-journal-remote", "--listen-https=19532", "--output=/var/log/journal/remote/"},
                      d + "/remote.out"))
      return "!journal-remote";
    bool ended = false;  // then reaped here, not signalled later
    until(10000, [&] { return port_open(19532) || (ended = ::waitpid(remote.pid, nullptr, WNOHANG) == remote.pid); });
    if (ended) remote.pid = -1;
    if (!port_open(19532)) return "!journal-remote does not listen: " + slurp(d + "/remote.out");

    corvane::AgentConfig cfg = base_config();
    cfg.sinks.journal = true;
    cfg.folders.data_dir = d;
    Core core(cfg);
    std::string why;
    if (!core.host.open_outbox(d + "/outbox.db", &why)) return "!" + why;
    core.host.start_delivery();
    int status = -1;
    core.host.triggers().line("[2][HTestCanPing:70] ping OK:198.18.1.1");
    core.host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
    const bool written = until(10000, [&] { return core.host.outbox()->count() == 0; });
    core.host.stop_delivery();
    if (status != 0 || !written) return "!not in the local journal: " + destination_state(core.host);

    // A user of its own (as DynamicUser= gives it) with the group systemd-journal.
    if (!upload.start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=" + std::to_string(journal_gid),
                       "/lib/systemd/systemd-journal-upload", "--save-state"},
                      d + "/upload.out"))
      return "!journal-upload";
    // The guide's two queries on the collector, as written there.
    const std::vector<std::string> query = {"/usr/bin/journalctl", "-D", "/var/log/journal/remote", "-o", "json",
                                            "CORVANE_KIND=incident"};
    std::string json;
    until(15000, [&] { return (json = run_program(query).out).find("CORVANE_REPORT_ID") != std::string::npos; });
    upload.stop();
    // The agents check the collector's certificate: by an address it does not name, nothing goes.
    std::string by_address = upload_conf;
    by_address.replace(by_address.find("logs.example.org"), 16, "127.0.0.1");
    std::ofstream(d + "/by-address.conf") << by_address;
    if (::mount((d + "/by-address.conf").c_str(), "/etc/systemd/journal-upload.conf", nullptr, MS_BIND, nullptr) != 0)
      return "!bind by-address.conf";
    const auto wrong = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                    "--groups=" + std::to_string(journal_gid), "/lib/systemd/systemd-journal-upload",
                                    "--save-state=/var/lib/systemd/journal-upload/by-address.state"},
                                   10000, true);
    remote.stop();
    if (wrong.exit_code == 0 || wrong.out.find("certificate") == std::string::npos)
      return "!an upload to a name the certificate lacks went through: " + wrong.out;
    const std::string explained =
        run_program({"/usr/bin/journalctl", "-D", "/var/log/journal/remote", "-x",
                     "MESSAGE_ID=249b5ba524dc40b98cc0f244458077b0"})
            .out;
    if (json.empty()) return "!nothing arrived:\n" + slurp(d + "/upload.out") + slurp(d + "/remote.out");
    return json + "\f" + explained + "\f" + slurp(d + "/remote.out");
  });
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  const std::string json_text = out->substr(0, out->find('\f'));
  const std::string rest = out->substr(json_text.size() + 1);
  const std::string explained = rest.substr(0, rest.find('\f'));
  // What the guide says of the collector's client check is what it says of itself.
  const bool unchecked = rest.find("Certificate checking disabled.") != std::string::npos;
  EXPECT_EQ(slurp(CORVANE_DOCS_DIR "/admin-guide.md").find("journal-remote starts saying \"Certificate checking disabled.\"") !=
                std::string::npos,
            unchecked)
      << rest.substr(explained.size());
  const nlohmann::json e = nlohmann::json::parse(json_text.substr(0, json_text.find('\n')), nullptr, false);
  ASSERT_TRUE(e.is_object()) << json_text;
  EXPECT_EQ(e.value("CORVANE_POLICY_ID", ""), "P-1");
  EXPECT_EQ(e.value("CORVANE_AGENT_ID", ""), "agent-7");
  EXPECT_EQ(e.value("CORVANE_TRIGGER_PROBE", ""), "ping");
  EXPECT_EQ(e.value("CORVANE_EVIDENCE", ""), "eth0 \"up\"\nroute ]default[");
  EXPECT_EQ(e.value("CORVANE_REPORT_ID", "").size(), 32u);
  EXPECT_EQ(e.value("SYSLOG_IDENTIFIER", ""), "corvane-agent");
  // The catalog's text, with the entry's own fields in it.
  EXPECT_NE(explained.find("reached a network that policy P-1 forbids"), std::string::npos) << explained;
}

// A core with its history and outbox opened and delivering, its log lines kept.
struct KeptCore {
  std::mutex mu;
  std::vector<std::string> lines;
  corvane::AlarmCenter alarms{60000};
  corvane::AgentHost host;
  explicit KeptCore(const corvane::AgentConfig& cfg)
      : host(cfg, alarms, [this](const std::string& l) { keep(l); }, now_ms, [this](const std::string& l) { keep(l); }) {
    host.set_net_control([](int, std::string*) { return 0; });
  }
  void keep(const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(l);
  }
  std::string said() {
    std::lock_guard<std::mutex> lk(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::string open(const std::string& history, const std::string& outbox) {
    std::string why;
    if (!host.open_history(history, &why) || !host.open_outbox(outbox, &why)) return "!" + why;
    host.start_delivery();
    return "";
  }
};

// Fills the file system at path until it refuses another byte; the filler's path.
std::string fill_up(const std::string& dir) {
  const std::string f = dir + "/filler";
  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  const std::string block(1024, 'f');
  for (int i = 0; i < 4096 && ::write(fd, block.data(), block.size()) > 0; ++i) {
  }
  for (int i = 0; i < 4096 && ::write(fd, block.data(), 1) > 0; ++i) {
  }
  ::close(fd);
  return f;
}

std::int64_t file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// The data folder on a 256 KiB file system, filled and freed twice while the server is away
// and back: every incident reaches the server once and the history, the refusals are said once
// a spell, and the outbox's files are small again afterwards.
TEST_F(Sinks, TheOutboxComesBackFromAFullDiskWhateverRoomReturns) {
  const std::string d = dir.path;
  auto out = in_new_namespaces(true, [&]() -> std::string {
    const std::string data = d + "/data";
    std::filesystem::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) return "!tmpfs";
    constexpr int kServerPort = 18080;
    const std::string url = "127.0.0.1:" + std::to_string(kServerPort);
    auto server_up = [&](Daemon& s, int round) {
      return s.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port", std::to_string(kServerPort),
                      "--store", d + "/store.jsonl"},
                     d + "/server" + std::to_string(round) + ".out") &&
             until(10000, [&] { return port_open(kServerPort); });
    };
    corvane::AgentConfig cfg = base_config();
    cfg.server_url = "http://" + url;
    cfg.server_timeout_ms = 2000;
    cfg.sinks.retry_first_s = 1;
    cfg.sinks.retry_max_s = 1;
    KeptCore core(cfg);
    corvane::AgentHost& host = core.host;
    if (const std::string e = core.open(data + "/reports.db", data + "/outbox.db"); !e.empty()) return e;
    std::string why;
    UnauthorizedAccessReport_Local r = one_report()[0];
    r.mstr_evidence = HString(std::string(1500, 'e').c_str());
    int taken = 0, refusals = 0;
    auto offer = [&] {
      int status = -1;
      host.report_to_core("HostSecurity", "UnauthAccess", {r}, 0, status);
      if (status == 0) ++taken;
      else ++refusals;
      return status == 0;
    };
    std::string report;
    for (int round = 1; round <= 2; ++round) {
      // The server away: what is taken waits; then the disk full, and reports refused.
      for (int i = 0; i < 4; ++i)
        if (!offer()) return "!round " + std::to_string(round) + ": refused with room left";
      const std::string filler = fill_up(data);
      if (filler.empty()) return "!no filler";
      // The outbox's files may hold room of their own; a refusal comes once that is used.
      int refused = 0;
      for (int i = 0; i < 60 && refused < 3; ++i) refused += offer() ? 0 : 1;
      if (refused == 0) return "!round " + std::to_string(round) + ": a full disk took every report";
      // The server back while the disk is still full: what it acknowledges cannot be written.
      Daemon server;
      if (!server_up(server, round)) return "!server did not start";
      host.retry_now();
      ::usleep(1500 * 1000);
      ::unlink(filler.c_str());
      const auto freed = std::chrono::steady_clock::now();
      // As the plug-in offers its queue again at its next heartbeat.
      for (int i = 0; i < refused; ++i)
        if (!offer()) return "!round " + std::to_string(round) + ": refused after the room came back";
      host.retry_now();
      if (!until(15000, [&] { return host.outbox()->count() == 0; }))
        return "!round " + std::to_string(round) + ": " + std::to_string(host.outbox()->count()) + " not delivered: " +
               destination_state(host);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count();
      report += "round " + std::to_string(round) + " delivered " + std::to_string(s) + " s after the room came back\n";
      server.stop();
    }
    host.stop_delivery();
    corvane::ReportHistory history;
    std::vector<corvane::HistoryRow> rows;
    if (!history.open_read(data + "/reports.db", &why) || !history.list(rows)) return "!history: " + why;
    std::string posts;
    for (int round = 1; round <= 2; ++round) posts += slurp(d + "/server" + std::to_string(round) + ".out");
    size_t n_posts = 0;
    for (size_t p = posts.find("\"POST /reports"); p != std::string::npos; p = posts.find("\"POST /reports", p + 1))
      ++n_posts;
    return std::to_string(taken) + " " + std::to_string(refusals) + " " + std::to_string(n_posts) + " " +
           std::to_string(rows.size()) + " " +
           std::to_string(file_size(data + "/outbox.db")) + " " + std::to_string(file_size(data + "/outbox.db-wal")) +
           "\n" + report + core.said();
  }, 120000);
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  int taken = 0, refusals = 0;
  size_t posts = 0, history = 0;
  long long db = 0, wal = 0;
  ASSERT_EQ(std::sscanf(out->c_str(), "%d %d %zu %zu %lld %lld", &taken, &refusals, &posts, &history, &db, &wal), 6)
      << *out;
  EXPECT_GE(taken, 8) << *out;
  EXPECT_EQ(posts, static_cast<size_t>(taken)) << "each incident once at the server\n" << *out;
  EXPECT_EQ(history, static_cast<size_t>(taken)) << "each incident in the history\n" << *out;
  // An empty outbox's own pages and a few free ones; the journal within its limit.
  EXPECT_LE(db, 96 * 1024) << *out;
  EXPECT_LE(wal, 64 * 1024) << *out;
  // A refusal is said when a spell begins, the spell's end with a notice; not at each try.
  std::istringstream said(*out);
  int spells = 0;
  bool in_spell = false;
  for (std::string l; std::getline(said, l);) {
    if (l.find("not taken, the plug-in keeps it") != std::string::npos) {
      EXPECT_FALSE(in_spell) << "said again within a spell\n" << *out;
      in_spell = true;
      ++spells;
    } else if (l.find("outbox: taking entries again") != std::string::npos) {
      EXPECT_TRUE(in_spell) << *out;
      in_spell = false;
    }
  }
  EXPECT_FALSE(in_spell) << "no notice of the end\n" << *out;
  EXPECT_GE(spells, 2) << *out;
  EXPECT_LT(spells, refusals) << *out;
}

// The history on a disk that is full while the server acknowledges: what it could not write
// is kept and written, in order, once there is room; said once, and when it catches up.
TEST_F(Sinks, TheHistoryCatchesUpWhenRoomReturns) {
  const std::string d = dir.path;
  auto out = in_new_namespaces(true, [&]() -> std::string {
    const std::string hist = d + "/hist";
    std::filesystem::create_directories(hist);
    if (::mount("tmpfs", hist.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return "!tmpfs";
    Daemon server;
    if (!server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port", "18081"},
                      d + "/server.out") ||
        !until(10000, [] { return port_open(18081); }))
      return "!server";
    corvane::AgentConfig cfg = base_config();
    cfg.server_url = "http://127.0.0.1:18081";
    KeptCore core(cfg);
    corvane::AgentHost& host = core.host;
    if (const std::string e = core.open(hist + "/reports.db", d + "/outbox.db"); !e.empty()) return e;
    auto hand_over = [&] {
      int status = -1;
      host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
      return status == 0 && until(10000, [&] { return host.outbox()->count() == 0; });
    };
    const std::string filler = fill_up(hist);
    if (filler.empty()) return "!no filler";
    for (int i = 0; i < 2; ++i)
      if (!hand_over()) return "!not delivered while the history's disk is full";
    corvane::ReportHistory h;
    std::vector<corvane::HistoryRow> rows;
    const size_t while_full = h.open_read(hist + "/reports.db") && h.list(rows) ? rows.size() : 99;
    ::unlink(filler.c_str());
    if (!hand_over()) return "!not delivered";
    host.stop_delivery();
    corvane::ReportHistory after;
    if (!after.open_read(hist + "/reports.db") || !after.list(rows)) return "!history";
    return std::to_string(while_full) + " " + std::to_string(rows.size()) + "\n" + core.said();
  });
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  size_t while_full = 0, after = 0;
  ASSERT_EQ(std::sscanf(out->c_str(), "%zu %zu", &while_full, &after), 2) << *out;
  EXPECT_EQ(while_full, 0u) << "the disk was not full\n" << *out;
  EXPECT_EQ(after, 3u) << *out;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t p = out->find(text); p != std::string::npos; p = out->find(text, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("delivered reports are not written to the local history yet"), 1u) << *out;
  EXPECT_EQ(count("delivered reports are written to the local history again"), 1u) << *out;
}

#ifdef CORVANE_AGENT
// corvane-agent test-incident with the real agent, journald, rsyslogd (RELP) and the server
// stand-in in namespaces of the test's: delivered everywhere and marked as a test there;
// with the collector gone, that one named as failing and the exit 1.
TEST_F(Sinks, TestIncidentReachesEveryDestinationMarkedAsATest) {
  if (::access("/lib/systemd/systemd-journald", X_OK) != 0) GTEST_SKIP() << "systemd-journald is not installed";
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0 || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so"))
    GTEST_SKIP() << "rsyslog and rsyslog-relp are not installed";
  const std::string d = dir.path;
  std::ofstream(d + "/rsyslog.conf")
      << "global(workDirectory=\"" << d << "\")\nmodule(load=\"imrelp\")\n"
      << "input(type=\"imrelp\" port=\"" << kPort << "\" address=\"127.0.0.1\")\n"
      << "template(name=\"fields\" type=\"string\" string=\"%msgid% %structured-data% %msg%\\n\")\n"
      << "action(type=\"omfile\" file=\"" << d << "/collected.log\" template=\"fields\")\n";
  auto out = in_new_namespaces(true, [&]() -> std::string {
    if (const std::string e = journal_of_its_own(d); !e.empty()) return e;
    Daemon journald, server, rsyslogd, agent;
    if (!journald.start({"/lib/systemd/systemd-journald"}, d + "/journald.out")) return "!journald";
    if (!until(10000, [] { return ::access("/run/systemd/journal/socket", F_OK) == 0; })) return "!no journal socket";
    if (!server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port", "0", "--store",
                       d + "/store.jsonl"},
                      d + "/server.out"))
      return "!server";
    std::string listening;
    until(10000, [&] {
      std::istringstream in(slurp(d + "/server.out"));
      for (std::string l; std::getline(in, l);)
        if (l.rfind("listening on ", 0) == 0) listening = l.substr(13);
      return !listening.empty();
    });
    if (listening.empty()) return "!server does not listen";
    if (!rsyslogd.start({"/usr/sbin/rsyslogd", "-n", "-f", d + "/rsyslog.conf", "-i", d + "/rsyslogd.pid"},
                        d + "/rsyslogd.out") ||
        !until(10000, [] { return port_open(kPort); }))
      return "!rsyslogd";
    // The plug-in from a root-only folder, as the agent takes it.
    std::filesystem::create_directories(d + "/agent");
    ::chmod((d + "/agent").c_str(), 0700);
    std::filesystem::copy_file(CORVANE_PLUGIN, d + "/agent/plugin.so");
    const std::string config = d + "/agent.toml";
    std::ofstream(config) << "plugin = \"" << d << "/agent/plugin.so\"\n"
                          << "[folders]\nexe_dir = \"" << d << "/agent\"\nwindows_dir = \"" << d << "/win\"\nlog_dir = \""
                          << d << "/log\"\ndata_dir = \"" << d << "/data\"\nregistry_path = \"" << d
                          << "/reg/registry.db\"\n[server]\nurl = \"http://" << listening
                          << "\"\n[sinks]\njournal = true\nretry_first_seconds = 1\nretry_max_seconds = 1\n"
                          << "[sinks.relp]\nhost = \"127.0.0.1\"\nport = " << kPort << "\n"
                          << "[[policy]]\nid = \"P\"\nfunctions = [32768]\ntypes = [3]\n"
                          << "settings = { 32768 = \"net=othernet,block=no,audit=no,pop=once\" }\n";
    ::chmod(config.c_str(), 0600);
    if (!agent.start({CORVANE_AGENT, "--config", config, "run"}, d + "/agent.out") ||
        !until(20000, [&] { return slurp(d + "/agent.out").find("started as") != std::string::npos; }))
      return "!agent did not start: " + slurp(d + "/agent.out");
    const auto all = run_program({CORVANE_AGENT, "--config", config, "test-incident", "--timeout", "10"}, 20000);
    rsyslogd.stop();
    const auto without = run_program({CORVANE_AGENT, "--config", config, "test-incident", "--timeout", "1"}, 20000);
    agent.stop();
    const std::string journal = run_program({"/usr/bin/journalctl", "--directory=/run/log/journal", "--no-pager", "-o",
                                             "json", "CORVANE_KIND=test-incident"})
                                    .out;
    return std::to_string(all.exit_code) + "\n" + all.out + "---\n" + std::to_string(without.exit_code) + "\n" +
           without.out + "---\n" + journal + "---\n" + slurp(d + "/collected.log") + "---\n" + slurp(d + "/store.jsonl");
  });
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t sep = out->find("---\n", at);
    parts.push_back(out->substr(at, sep == std::string::npos ? std::string::npos : sep - at));
    if (sep == std::string::npos) break;
    at = sep + 4;
  }
  ASSERT_EQ(parts.size(), 5u) << *out;
  const std::string& all = parts[0];
  EXPECT_EQ(all.rfind("0\ntest incident ", 0), 0u) << all;
  for (const char* dest : {"  server: delivered (", "  journal: delivered (", "  relp: delivered ("})
    EXPECT_NE(all.find(dest), std::string::npos) << dest << " in\n" << all;
  EXPECT_NE(all.find("every destination acknowledged the test incident"), std::string::npos) << all;
  const std::string id = all.substr(all.find("test incident ") + 14, 32);
  const std::string& without = parts[1];
  EXPECT_EQ(without.rfind("1\n", 0), 0u) << without;
  EXPECT_NE(without.find("  relp: FAILING: cannot open a RELP session with 127.0.0.1:2514"), std::string::npos) << without;
  EXPECT_NE(without.find("  server: delivered ("), std::string::npos) << without;
  EXPECT_NE(without.find("1 of 3 destination(s) did not acknowledge the test incident within 1 s"), std::string::npos)
      << without;
  // Marked as a test at each destination.
  std::istringstream journal(parts[2]);
  std::string first;
  std::getline(journal, first);
  const auto j = nlohmann::json::parse(first, nullptr, false);
  ASSERT_TRUE(j.is_object()) << parts[2];
  EXPECT_EQ(j.value("CORVANE_REPORT_ID", ""), id);
  EXPECT_EQ(j.value("MESSAGE_ID", ""), corvane::message_id_of("test-incident"));
  EXPECT_EQ(j.value("CORVANE_TEST", ""), "true");
  EXPECT_EQ(j.value("MESSAGE", "").rfind("test-incident: TEST ONLY, no outreach happened", 0), 0u) << first;
  EXPECT_EQ(parts[3].rfind("test-incident [corvane@32473 ", 0), 0u) << parts[3];
  EXPECT_NE(parts[3].find(" test=\"true\""), std::string::npos) << parts[3];
  EXPECT_NE(parts[3].find("report_id=\"" + id + "\""), std::string::npos) << parts[3];
  const auto stored = nlohmann::json::parse(parts[4].substr(0, parts[4].find('\n')), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << parts[4];
  EXPECT_EQ(stored.value("kind", ""), "test-incident");
  EXPECT_EQ(stored.value("report_id", ""), id);
}
#endif

}  // namespace

namespace {

bool have_rsyslog_relp() {
  return ::access("/usr/sbin/rsyslogd", X_OK) == 0 &&
         std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so");
}

// rsyslogd with imrelp as it comes (its limits left at their defaults: maxMessageSize 8 KiB),
// every message into collected.log as "SD MSG".
void write_collector_conf(const std::string& d, const std::string& addr) {
  std::ofstream(d + "/rsyslog.conf")
      << "global(workDirectory=\"" << d << "\")\n"
      << "module(load=\"imrelp\")\n"
      << "input(type=\"imrelp\" port=\"" << kPort << "\" address=\"" << addr << "\")\n"
      << "template(name=\"fields\" type=\"string\" string=\"%msgid% %structured-data% %msg%\\n\")\n"
      << "action(type=\"omfile\" file=\"" << d << "/collected.log\" template=\"fields\")\n";
}

// The evidence of a machine with n links, a line each as the plug-in writes it.
std::string links_evidence(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "eth" + std::to_string(i) + " 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
           "/24 fe80::" + std::to_string(i) + "/64 up mtu 1500 gateway 198.18.0.1 dns 198.18.0.53\n";
  return out;
}

struct SizeCase {
  const char* name;
  int links;
  bool cut;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
class RelpSizes : public Sinks, public ::testing::WithParamInterface<SizeCase> {};

// A machine with many links: the message arrives whole under rsyslogd's default limit, with
// its ids, shortened by the agent when it would be over (never cut by the collector).
TEST_P(RelpSizes, ManyLinksArriveWholeUnderTheCollectorsDefaultLimit) {
  if (!have_rsyslog_relp()) GTEST_SKIP() << "rsyslog and rsyslog-relp are not installed";
  const SizeCase& c = GetParam();
  const std::string d = dir.path;
  write_collector_conf(d, "127.0.0.1");
  auto out = in_new_namespaces(true, [&]() -> std::string {
    Daemon rsyslogd;
    if (!rsyslogd.start({"/usr/sbin/rsyslogd", "-n", "-f", d + "/rsyslog.conf", "-i", d + "/rsyslogd.pid"},
                        d + "/rsyslogd.out"))
      return "!rsyslogd";
    if (!until(10000, [] { return port_open(kPort); })) return "!rsyslogd does not listen: " + slurp(d + "/rsyslogd.out");
    corvane::AgentConfig cfg = base_config();
    cfg.sinks.relp.host = "127.0.0.1";
    cfg.sinks.relp.port = kPort;
    cfg.sinks.relp.timeout_s = 3;
    cfg.folders.data_dir = d;
    Core core(cfg);
    std::string why;
    if (!core.host.open_outbox(d + "/outbox.db", &why)) return "!" + why;
    core.host.start_delivery();
    UnauthorizedAccessReport_Local r = one_report()[0];
    r.mstr_evidence = HString(links_evidence(c.links).c_str());
    int status = -1;
    core.host.report_to_core("HostSecurity", "UnauthAccess", {r}, 0, status);
    if (status != 0) return "!report refused";
    if (!until(10000, [&] { return core.host.outbox()->count() == 0; })) return "!not delivered: " + destination_state(core.host);
    core.host.stop_delivery();
    rsyslogd.stop();
    return slurp(d + "/collected.log") + "---\n" + slurp(d + "/rsyslogd.out");
  });
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  EXPECT_EQ(out->find("too long"), std::string::npos) << "the collector cut a message: " << *out;
  const std::string inc = out->substr(0, out->find('\n'));
  ASSERT_EQ(inc.rfind("incident [corvane@32473 message_id=\"" + corvane::message_id_of("incident") + "\" kind=\"incident\" report_id=\"", 0), 0u) << inc;
  const std::string id = inc.substr(inc.find(" report_id=\"") + 12, 32);
  EXPECT_TRUE(inc.ends_with(" [report " + id + "]")) << inc.substr(inc.size() - 100);
  EXPECT_NE(inc.find("block ip: eth0 198.18.0.0/24"), std::string::npos) << inc.substr(0, 600);
  EXPECT_EQ(inc.find("evidence="), std::string::npos) << "the evidence is sent twice";
  // All links, or the marker that says how much of them was left out.
  const std::string last = "eth" + std::to_string(c.links - 1) + " ";
  EXPECT_EQ(inc.find(last) != std::string::npos, !c.cut) << inc.substr(inc.size() - 300);
  EXPECT_EQ(inc.find(" bytes cut] [report " + id + "]") != std::string::npos, c.cut) << inc.substr(inc.size() - 300);
}

INSTANTIATE_TEST_SUITE_P(Collectors, RelpSizes,
                         ::testing::Values(SizeCase{"sixty_links", 60, false}, SizeCase{"two_hundred_links", 200, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// journal = "auto" (the default) where journald does not run: the journal is no destination,
// so the collector's entries leave the outbox and nothing waits for it.
TEST_F(Sinks, AnAbsentJournalUnderAutoHoldsNothingBack) {
  if (!have_rsyslog_relp()) GTEST_SKIP() << "rsyslog and rsyslog-relp are not installed";
  const std::string d = dir.path;
  write_collector_conf(d, "127.0.0.1");
  auto out = in_new_namespaces(true, [&]() -> std::string {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "!tmpfs over /run";
    Daemon rsyslogd;
    if (!rsyslogd.start({"/usr/sbin/rsyslogd", "-n", "-f", d + "/rsyslog.conf", "-i", d + "/rsyslogd.pid"},
                        d + "/rsyslogd.out"))
      return "!rsyslogd";
    if (!until(10000, [] { return port_open(kPort); })) return "!rsyslogd does not listen";
    corvane::AgentConfig cfg = base_config();
    cfg.sinks.journal = true;
    cfg.sinks.journal_auto = true;
    cfg.sinks.relp.host = "127.0.0.1";
    cfg.sinks.relp.port = kPort;
    std::mutex mu;  // the delivery thread logs too
    std::vector<std::string> log;
    auto keep = [&](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      log.push_back(l);
    };
    corvane::AlarmCenter alarms{60000};
    corvane::AgentHost host(cfg, alarms, keep, now_ms, keep);
    std::string why;
    if (!host.open_outbox(d + "/outbox.db", &why)) return "!" + why;
    host.start_delivery();
    int status = -1;
    host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
    host.record_event(corvane::event_kind::checkin, "an administrator checked in", {});
    if (status != 0) return "!report refused";
    const bool empty = until(10000, [&] { return host.outbox()->count() == 0; });
    std::vector<corvane::DestinationState> dests;
    host.outbox()->destinations(dests);
    host.stop_delivery();
    std::string names;
    for (const auto& s : dests) names += s.name + " ";
    std::string said;
    for (const auto& l : log) said += l + "\n";
    return std::string(empty ? "empty" : "held") + "\n" + names + "\n" + said;
  });
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  EXPECT_EQ(out->rfind("empty\nrelp \n", 0), 0u) << *out;
  EXPECT_NE(out->find("journal: journald is not running here"), std::string::npos) << *out;
}

// The drop spares the collector: the RELP session carries the probe mark, so the incident,
// the alarm and the block's start reach rsyslogd in the peer namespace while it holds.
class RelpThroughDrop : public corvane_test::NetnsPair {};

TEST_F(RelpThroughDrop, TheCollectorGetsTheIncidentAlarmAndBlockWhileTheDropHolds) {
  if (!have_rsyslog_relp()) GTEST_SKIP() << "rsyslog and rsyslog-relp are not installed";
  ASSERT_TRUE(corvane_test::in_test_netns()) << "refusing to touch the machine's own firewall";
  TempDir dir;
  const std::string d = dir.path;
  write_collector_conf(d, kAddrB);
  Daemon rsyslogd;
  ASSERT_TRUE(rsyslogd.start({corvane_test::ip_tool(), "netns", "exec", m_b, "/usr/sbin/rsyslogd", "-n", "-f",
                              d + "/rsyslog.conf", "-i", d + "/rsyslogd.pid"},
                             d + "/rsyslogd.out"));
  ASSERT_TRUE(until(10000, [] { return port_open(kPort, kAddrB); })) << slurp(d + "/rsyslogd.out");
  corvane::AgentConfig cfg = base_config();
  cfg.sinks.relp.host = kAddrB;
  cfg.sinks.relp.port = kPort;
  cfg.sinks.relp.timeout_s = 3;
  cfg.folders.data_dir = d;
  const std::uint32_t mark = cfg.folders.probe_mark;
  ASSERT_NE(mark, 0u);
  Core core(cfg);
  corvane::AgentHost& host = core.host;
  host.set_net_control([mark](int seconds, std::string* err) {
    if (!corvane_test::in_test_netns()) return -1;
    return seconds > 0 ? corvane::nft_block(static_cast<unsigned>(seconds), mark, err) : corvane::nft_release(err);
  });
  std::string why;
  ASSERT_TRUE(host.open_outbox(d + "/outbox.db", &why)) << why;
  host.start_delivery();
  host.network_control(60, 2, "");
  ASSERT_FALSE(port_open(kPort, kAddrB)) << "the drop does not hold";
  host.triggers().line("[2][HTestCanPing:70] ping OK:198.18.1.1");
  int status = -1;
  host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
  ASSERT_EQ(status, 0);
  host.pop_alarm_message("This computer reached a network it may not reach.", "Unauthorized network outreach", "4");
  EXPECT_TRUE(until(10000, [&] { return host.outbox()->count() == 0; })) << destination_state(host);
  EXPECT_FALSE(port_open(kPort, kAddrB)) << "the drop was lifted before the collector had everything";
  host.stop_delivery();
  ASSERT_TRUE(corvane_test::in_test_netns());
  EXPECT_EQ(corvane::nft_release(&why), 0) << why;
  rsyslogd.stop();
  const std::string got = "\n" + slurp(d + "/collected.log");
  for (const char* kind : {"block-begun", "incident", "alarm"})
    EXPECT_NE(got.find(std::string("\n") + kind + " [corvane@32473"), std::string::npos) << kind << " missing: " << got;
}

// The journalctl commands the guide, the catalog, the manual pages and the READMEs give, each
// as its arguments: what follows "journalctl " up to the end of the code span, a comment or
// the line; prose ("journalctl takes ...") and the manual's *journalctl*(1) are no command.
std::vector<std::vector<std::string>> documented_queries() {
  const std::string src = CORVANE_SOURCE_DIR;
  std::vector<std::string> files = {src + "/docs/admin-guide.md", src + "/packaging/corvane-agent.catalog",
                                    src + "/README.md", src + "/agent/README.md"};
  for (const auto& e : std::filesystem::directory_iterator(src + "/docs/man")) files.push_back(e.path().string());
  std::set<std::vector<std::string>> seen;
  std::vector<std::vector<std::string>> out;
  for (const std::string& f : files) {
    std::istringstream in(slurp(f));
    for (std::string line; std::getline(in, line);) {
      for (auto at = line.find("journalctl "); at != std::string::npos; at = line.find("journalctl ", at + 1)) {
        if (at > 0 && line[at - 1] == '*') continue;  // the manual's emphasis: prose
        std::string rest = line.substr(at + 11);
        rest = rest.substr(0, rest.find('`'));
        std::vector<std::string> args;
        std::istringstream words(rest);
        for (std::string w; words >> w && w[0] != '#';) args.push_back(w);
        if (args.empty() || (args[0][0] != '-' && args[0].find('=') == std::string::npos)) continue;
        // Not a query of this machine's journal: the collector's folder, the catalog's update.
        if (std::find(args.begin(), args.end(), "-D") != args.end() ||
            std::find(args.begin(), args.end(), "--update-catalog") != args.end())
          continue;
        if (seen.insert(args).second) out.push_back(args);
      }
    }
  }
  return out;
}

// A new cgroup (v2) below the test's own; "" with why when none can be made.
std::string cgroup_below_own(const std::string& name, std::string& why) {
  std::string root;
  for (const char* m : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs sf {};
    if (::statfs(m, &sf) == 0 && sf.f_type == CGROUP2_SUPER_MAGIC) {
      root = m;
      break;
    }
  }
  if (root.empty()) {
    why = "no cgroup v2 hierarchy is mounted";
    return "";
  }
  std::istringstream in(slurp("/proc/self/cgroup"));
  std::string own;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("0::", 0) == 0) own = l.substr(3);
  if (own == "/") own.clear();
  const std::string path = root + own + "/" + name;
  if (::mkdir(path.c_str(), 0755) != 0) {
    why = path + ": " + std::strerror(errno);
    return "";
  }
  return path;
}

bool join_cgroup(const std::string& cg) {
  std::ofstream procs(cg + "/cgroup.procs");
  procs << "0\n";
  procs.flush();
  return procs.good();
}

// Waits (bounded) for a child to end; its exit code, or -1 (then it is killed).
int wait_child(pid_t pid, int ms) {
  int st = 0;
  if (!until(ms, [&] { return ::waitpid(pid, &st, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Only the fields journald sets itself tell the agent's entries. A user (uid 65534) writes
// entries with the agent's identifier, MESSAGE_ID and CORVANE_ fields, and the trusted
// fields' names besides, with logger --journald: from a cgroup of their own, as a program
// named corvane-agent, and from inside the agent's unit (where the desk helper runs as the
// session's user without systemd-run). Every journalctl command the documents give, run as
// written, shows the agent's entries and none of the user's. journald runs in a cgroup
// namespace rooted at the test's cgroup, where the agent's cgroup is corvane-agent.service.
TEST_F(Sinks, NoDocumentedQueryShowsAUsersForgedEntry) {
  if (::access("/lib/systemd/systemd-journald", X_OK) != 0) GTEST_SKIP() << "systemd-journald is not installed";
  if (::access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "logger (bsdutils) is not installed";
  const std::vector<std::vector<std::string>> queries = documented_queries();
  ASSERT_GE(queries.size(), 4u) << "the documents' journalctl commands were not found";
  std::string why;
  const std::string top = cgroup_below_own("corvane-journal-" + std::to_string(::getpid()), why);
  if (top.empty()) GTEST_SKIP() << "needs a cgroup of its own for the agent's unit: " << why;
  const std::string unit = top + "/corvane-agent.service", user = top + "/user-65534.scope";
  ::mkdir(unit.c_str(), 0755);
  ::mkdir(user.c_str(), 0755);
  const std::string d = dir.path;
  ::chmod(d.c_str(), 0755);  // the user runs and reads what is put here
  std::filesystem::create_directory(d + "/bin");
  std::filesystem::copy_file("/usr/bin/logger", d + "/bin/corvane-agent");
  ::chmod((d + "/bin/corvane-agent").c_str(), 0755);
  struct Forger {
    std::string cgroup, program, from;
  };
  const std::vector<Forger> forgers = {{user, "/usr/bin/logger", "a cgroup of the user's"},
                                       {user, d + "/bin/corvane-agent", "a program named corvane-agent"},
                                       {unit, "/usr/bin/logger", "the agent's unit"}};
  for (size_t i = 0; i < forgers.size(); ++i) {
    std::ofstream f(d + "/forged" + std::to_string(i));
    f << "MESSAGE=incident: FORGED from " << forgers[i].from << " under policy P-1, block ip [report "
      << std::string(32, '0') << "]\nMESSAGE_ID=" << corvane::message_id_of("incident")
      << "\nPRIORITY=3\nSYSLOG_IDENTIFIER=corvane-agent\nCORVANE_KIND=incident\nCORVANE_POLICY_ID=P-1\n"
      << "_UID=0\n_COMM=corvane-agent\n_SYSTEMD_UNIT=corvane-agent.service\nUNIT=corvane-agent.service\n"
      << "OBJECT_SYSTEMD_UNIT=corvane-agent.service\nCOREDUMP_UNIT=corvane-agent.service\n";
    f.close();
    ::chmod((d + "/forged" + std::to_string(i)).c_str(), 0644);
  }
  auto out = in_new_namespaces(false, [&]() -> std::string {
    if (!join_cgroup(top) || ::unshare(CLONE_NEWCGROUP) != 0) return "!cgroup namespace: " + std::string(std::strerror(errno));
    if (const std::string fault = private_journal(d); !fault.empty()) return fault;
    Daemon journald;
    if (!journald.start({"/lib/systemd/systemd-journald"}, d + "/journald.out")) return "!journald";
    if (!until(10000, [] { return ::access("/run/systemd/journal/socket", F_OK) == 0; })) return "!no socket";
    // The agent's entries, from its unit and under its name. It stays until they are in: journald
    // reads the sender's name and cgroup from /proc, which an ended process no longer has.
    int written[2], hold[2];
    if (::pipe2(written, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return "!pipe";
    const pid_t agent = ::fork();
    if (agent == 0) {
      ::close(written[0]);
      ::close(hold[1]);
      bool ok = join_cgroup(unit) && ::prctl(PR_SET_NAME, "corvane-agent", 0, 0, 0) == 0;
      if (ok) {
        corvane::AgentConfig cfg = base_config();
        cfg.sinks.journal = true;
        Core core(cfg);
        std::string e;
        ok = core.host.open_outbox(d + "/outbox.db", &e);
        if (ok) {
          core.host.start_delivery();
          int status = -1;
          core.host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
          core.host.record_event(corvane::event_kind::checkin, "an administrator checked in", {});
          ok = status == 0 && until(10000, [&] { return core.host.outbox()->count() == 0; });
          core.host.stop_delivery();
        }
      }
      const char said = ok ? 'y' : 'n';
      char none;
      if (::write(written[1], &said, 1) == 1) (void)!::read(hold[0], &none, 1);
      ::_exit(ok ? 0 : 1);
    }
    ::close(written[1]);
    ::close(hold[0]);
    pollfd ready{written[0], POLLIN, 0};
    char said = 'n';
    if (::poll(&ready, 1, 20000) != 1 || ::read(written[0], &said, 1) != 1 || said != 'y') {
      ::close(hold[1]);
      wait_child(agent, 5000);
      return "!the agent's entries were not written";
    }
    // Each logger is reaped only once its entry is in: journald reads the sender's name and
    // cgroup from /proc, which a reaped process no longer has.
    std::vector<pid_t> loggers;
    for (size_t i = 0; i < forgers.size(); ++i) {
      const Forger& f = forgers[i];
      const std::string arg = "--journald=" + d + "/forged" + std::to_string(i);
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (!join_cgroup(f.cgroup) || ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
          ::_exit(2);
        ::execl(f.program.c_str(), f.program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(3);
      }
      loggers.push_back(pid);
    }
    // What carries the agent's identifier: the agent's two entries and the user's three.
    std::string all;
    until(5000, [&] {
      all = run_program({"/usr/bin/journalctl", "-o", "json", "SYSLOG_IDENTIFIER=corvane-agent"}).out;
      return std::count(all.begin(), all.end(), '\n') >= 5;
    });
    ::close(hold[1]);
    if (wait_child(agent, 5000) != 0) return "!the agent's writer did not end";
    for (size_t i = 0; i < loggers.size(); ++i)
      if (wait_child(loggers[i], 5000) != 0) return "!the user's logger failed from " + forgers[i].from;
    std::string text = all;
    for (const auto& q : queries) {
      std::vector<std::string> argv = {"/usr/bin/journalctl"};
      argv.insert(argv.end(), q.begin(), q.end());
      const bool follows = std::find(q.begin(), q.end(), "-f") != q.end();
      std::string shown;
      for (const auto& a : q) shown += (shown.empty() ? "" : " ") + a;
      text += "\n=== " + shown + "\n" + run_program(argv, follows ? 1500 : 10000).out;
    }
    return text;
  });
  for (const std::string& cg : {user, unit, top}) ::rmdir(cg.c_str());
  ASSERT_TRUE(out.has_value()) << "the namespace child failed";
  ASSERT_NE(out->rfind("!", 0), 0u) << *out;
  std::vector<std::string> sections;
  for (size_t at = 0;;) {
    const size_t next = out->find("\n=== ", at);
    sections.push_back(out->substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 5;
  }
  ASSERT_EQ(sections.size(), queries.size() + 1);
  // The forgeries reached the journal, with the user's uid whatever they claimed, one from
  // the agent's unit and one under the agent's name; the agent's own entries carry both.
  std::set<std::string> forged_units, forged_comms;
  int forged = 0, real = 0;
  std::istringstream all(sections[0]);
  for (std::string line; std::getline(all, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.value("MESSAGE", "").find("FORGED") != std::string::npos) {
      ++forged;
      EXPECT_EQ(j.value("_UID", ""), "65534") << line;
      forged_units.insert(j.value("_SYSTEMD_UNIT", ""));
      forged_comms.insert(j.value("_COMM", ""));
    } else {
      ++real;
      EXPECT_EQ(j.value("_UID", ""), "0") << line;
      EXPECT_EQ(j.value("_SYSTEMD_UNIT", ""), "corvane-agent.service") << line;
      EXPECT_EQ(j.value("_COMM", ""), "corvane-agent") << line;
    }
  }
  EXPECT_EQ(forged, 3) << sections[0];
  EXPECT_EQ(real, 2) << sections[0];
  EXPECT_EQ(forged_units.count("corvane-agent.service"), 1u) << "no forgery came from the agent's unit";
  EXPECT_EQ(forged_comms.count("corvane-agent"), 1u) << "no forgery came under the agent's name";
  for (size_t i = 1; i < sections.size(); ++i) {
    const std::string& s = sections[i];
    const std::string query = s.substr(0, s.find('\n'));
    EXPECT_EQ(s.find("FORGED"), std::string::npos) << "journalctl " << query << " shows a user's entry:\n" << s;
    // A query for a kind the agent here did not write (a test incident) has nothing to show.
    const bool other_kind = query.find("MESSAGE_ID=") != std::string::npos &&
                            query.find(corvane::message_id_of("incident")) == std::string::npos &&
                            query.find(corvane::message_id_of("checkin")) == std::string::npos;
    // Nor one of a priority the agent's entries here do not have.
    if (other_kind || query.find("-p ") != std::string::npos) continue;
    EXPECT_TRUE(s.find("under policy P-1") != std::string::npos || s.find("checked in") != std::string::npos)
        << "journalctl " << query << " shows none of the agent's entries:\n" << s;
  }
}

}  // namespace
