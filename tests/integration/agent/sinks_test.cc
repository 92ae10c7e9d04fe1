// The core's destinations against the real daemons, each started by the test inside
// namespaces of its own: systemd-journald in a private mount namespace with a tmpfs over
// /run (entries read back with journalctl), and rsyslogd with imrelp in a private network
// namespace (plain and TLS). Each time the destination is first absent: the entry waits in
// the outbox with the error, and arrives once the daemon runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/checkin_note.h"
#include "runtime/agenthost/event_text.h"
#include "runtime/agenthost/host_identity.h"
#include "tests/unit/agent/child_process.h"

namespace {

using corvane_test::run_program;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS | (net ? CLONE_NEWNET : 0)) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("!unshare: ") + std::strerror(errno);
    } else if (net && run_program({"/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code != 0) {
      out = "!loopback did not come up";
    } else {
      out = fn();
    }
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
    if (::poll(&pf, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) {
      done = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (!done) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!done || !WIFEXITED(st)) return std::nullopt;
  return out;
}

// A daemon started from inside the child, ended by its id when the scope ends.
struct Daemon {
  pid_t pid = -1;
  bool start(const std::vector<std::string>& argv, const std::string& out_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> a = argv, env = corvane_test::plain_env();
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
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

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

std::string destination_state(corvane::AgentHost& host) {
  std::vector<corvane::DestinationState> d;
  if (!host.outbox()->destinations(d) || d.size() != 1) return "?";
  return std::to_string(d[0].pending) + " " + d[0].last_error;
}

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
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "!tmpfs over /run";
  // The machine's own journal files stay out of what journalctl reads here.
  if (::access("/var/log/journal", F_OK) == 0 && ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755") != 0)
    return "!tmpfs over /var/log/journal";
  std::ofstream(d + "/journald.conf") << "[Journal]\nStorage=volatile\nReadKMSG=no\nForwardToSyslog=no\n";
  if (::mount((d + "/journald.conf").c_str(), "/etc/systemd/journald.conf", nullptr, MS_BIND, nullptr) != 0)
    return "!journald.conf";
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
    if (::mount("tmpfs", (d + "/small").c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) return "!tmpfs";
    corvane::AgentConfig cfg = base_config();
    cfg.server_url = "http://127.0.0.1:9";  // nobody: every report stays
    Core core(cfg);
    std::string why;
    if (!core.host.open_outbox(d + "/small/outbox.db", &why)) return "!" + why;
    UnauthorizedAccessReport_Local r = one_report()[0];
    r.mstr_evidence = HString(std::string(16000, 'e').c_str());
    int taken = 0, status = 0;
    for (int i = 0; i < 200 && status == 0; ++i) {
      core.host.report_to_core("HostSecurity", "UnauthAccess", {r}, 0, status);
      if (status == 0) ++taken;
    }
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
  EXPECT_LT(taken, 200);
  EXPECT_EQ(kept, taken) << "a report the core took is gone";
}

struct RelpCase {
  const char* name;
  bool tls;
  const char* peer;  // the name the agent permits for the collector's certificate
  bool delivered;
  const char* error;  // a part of the last error while it is not
  mode_t key_mode = 0600;  // of the agent's private key
  std::string client = "agent.lab";  // the certificate the agent shows the collector; "" none
};
void PrintTo(const RelpCase& c, std::ostream* os) { *os << c.name; }
class RelpSinks : public Sinks, public ::testing::WithParamInterface<RelpCase> {};

bool make_certs(const std::string& d) {
  auto ok = [](const std::vector<std::string>& a) { return run_program(a).exit_code == 0; };
  if (!ok({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
           d + "/ca.pem", "-days", "2", "-subj", "/CN=Lab CA"}))
    return false;
  for (const std::string n : {"collector.lab", "agent.lab"}) {
    std::ofstream(d + "/" + n + ".ext") << "subjectAltName=DNS:" << n << "\n";
    if (!ok({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + n + ".key", "-out",
             d + "/" + n + ".csr", "-subj", "/CN=" + n}) ||
        !ok({"/usr/bin/openssl", "x509", "-req", "-in", d + "/" + n + ".csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/" + n + ".pem", "-days", "2", "-extfile",
             d + "/" + n + ".ext"}))
      return false;
  }
  return true;
}

bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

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
      << (c.tls ? " tls=\"on\" tls.caCert=\"" + d + "/ca.pem\" tls.myCert=\"" + d + "/collector.lab.pem\"" +
                      " tls.myPrivKey=\"" + d + "/collector.lab.key\" tls.authMode=\"name\"" +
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
      cfg.sinks.relp.permitted_peers = {c.peer};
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
  // Quotes and brackets escaped as RFC 5424 says; rsyslog shows the new line as #012.
  EXPECT_NE(inc.find("evidence=\"eth0 \\\"up\\\"#012route \\]default[\""), std::string::npos) << inc;
  const auto id_at = inc.find(" report_id=\"");
  ASSERT_NE(id_at, std::string::npos) << inc;
  const std::string id = inc.substr(id_at + 12, 32);
  EXPECT_NE(inc.find("] incident: unauthorized network outreach under policy P-1, block ip"), std::string::npos) << inc;
  EXPECT_TRUE(inc.ends_with(" [report " + id + "]")) << inc;
  for (const std::string field : {"trigger_probe=\"ping\"", "trigger_target=\"198.18.1.1\"", "agent_id=\"agent-7\"",
                                  "agent_title=\"Front desk\"", "user=\"alice\"", "host_name=\"", "event_time=\"",
                                  "trigger_time=\"", "wait_s=\""})
    EXPECT_NE(inc.find(" " + field), std::string::npos) << field << " in " << inc;
  EXPECT_EQ(lines[1].rfind("checkin [corvane@32473 message_id=\"" + corvane::message_id_of("checkin") + "\"", 0), 0u)
      << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Collectors, RelpSinks,
                         ::testing::Values(RelpCase{"plain", false, "", true, ""},
                                           RelpCase{"tls", true, "collector.lab", true, ""},
                                           RelpCase{"tls_wrong_name", true, "other.lab", false, "RELP session"},
                                           RelpCase{"tls_key_others_read", true, "collector.lab", false,
                                                    "RELP TLS file refused: sinks.relp.key_file: ", 0644},
                                           // The collector takes only the permitted agents' certificates.
                                           RelpCase{"tls_client_without_certificate", true, "collector.lab", false,
                                                    "RELP session", 0600, ""},
                                           RelpCase{"tls_client_of_another_name", true, "collector.lab", false,
                                                    "RELP session", 0600, "collector.lab"}),
                         [](const auto& info) { return std::string(info.param.name); });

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
        std::string rest = line.substr(at + 11);
        rest = rest.substr(0, rest.find('`'));
        std::vector<std::string> args;
        std::istringstream words(rest);
        for (std::string w; words >> w && w[0] != '#';) args.push_back(w);
        if (args.empty() || (args[0][0] != '-' && args[0].find('=') == std::string::npos)) continue;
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
    EXPECT_TRUE(s.find("under policy P-1") != std::string::npos || s.find("checked in") != std::string::npos)
        << "journalctl " << query << " shows none of the agent's entries:\n" << s;
  }
}

}  // namespace
