// What status gathers, as data: a prepared folder (the agent's state and lock, its outbox,
// its alarm log) and a scripted Os (the marker, the links) give a report with every field
// known or plainly unknown; the texts are made from it alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "agent/status_report.h"
#include "runtime/agenthost/alarms/alarm_line.h"
#include "runtime/agenthost/config/take.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/protection/unblock.h"
#include "runtime/agenthost/service/lock.h"
#include "runtime/agenthost/service/state.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os_wrapper.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// The registry and the links as the test says; nothing else of the machine is asked.
class ScriptedOs : public pal::OsWrapper {
 public:
  // The base is given a real Linux Os made from the test's folders, so SetUp must fill the folders
  // before it constructs this.
  explicit ScriptedOs(const pal::LinuxOsConfig& f) : OsWrapper(pal::make_linux_os(f)) {}
  // A test that sets nothing sees a machine without a marker; `found` also needs the text in
  // `marker`.
  pal::RegStatus marker_status = pal::RegStatus::absent;
  std::string marker;
  // Handed back beside `links`, so a test can script a failing call that still fills its output.
  int adapters_rc = 0;
  std::vector<pal::Adapter> links;

  // The marker answers only to its exact key and name, and any other pair is absent whatever
  // marker_status says. `value` is written on `found` alone, so on `error` the caller's string
  // stays as it was.
  pal::RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override {
    if (key != kAgentKey || name != kMarkerName) return pal::RegStatus::absent;
    if (marker_status == pal::RegStatus::found) value = marker;
    return marker_status;
  }
  // The links are copied out even when the return code says failure, so a report that ignored the
  // code would show them.
  int adapters(std::vector<pal::Adapter>& out) override {
    out = links;
    return adapters_rc;
  }
};

pal::Adapter link(const char* name, bool up) {
  pal::Adapter a;
  a.name = name;
  a.up = up;
  return a;
}

// Each test changes these members first and calls gather() last. The callbacks that gather()
// builds read the members when they are called, so anything set before that call counts.
struct StatusGather : ::testing::Test {
  std::string root;
  TakenConfig taken;
  std::unique_ptr<ScriptedOs> os;
  BlockState drop;
  // Doubles as the scripted server's answer: an empty text means it was reached, any other text is
  // the reason it was not.
  std::string server_why = "connection refused";
  // Every address the server check was called with, in order. An empty list proves that the check
  // was never made.
  std::vector<std::string> servers_asked;

  void SetUp() override {
    char tmpl[] = "/tmp/corvane-status-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // A reference, so the assignments below land in `taken`, which gather() passes on.
    auto& f = taken.cfg.folders;
    f.exe_dir = root + "/agent";
    f.data_dir = root + "/data";
    f.log_dir = root + "/log";
    f.windows_dir = root + "/windows";
    f.registry_path = root + "/registry.db";
    f.registry_read_only = true;
    // Only these three folders are made. The windows folder and the registry file are named but
    // not created.
    for (const auto* d : {&f.exe_dir, &f.data_dir, &f.log_dir}) fs::create_directories(*d);
    taken.path = root + "/corvane-agent.toml";
    os = std::make_unique<ScriptedOs>(f);
  }
  void TearDown() override { fs::remove_all(root); }

  StatusReport gather() {
    StatusSources from{*os, [this] { return drop; },
                       [this](const AgentConfig& c, std::string* why) {
                         // Noted before the answer is given, so a failed check is recorded as
                         // well.
                         servers_asked.push_back(c.server_url);
                         *why = server_why;
                         return server_why.empty();
                       }};
    return gather_status(taken, from);
  }
  // Opening the stream truncates the file, so a second call in one test would replace the first
  // call's lines. The stream closes on return, which puts the lines on disk before gather() reads
  // them.
  void alarm_log(const std::vector<std::string>& lines) {
    std::ofstream out(taken.cfg.folders.log_dir + "/alarms.log");
    for (const auto& l : lines) out << l << "\n";
  }
};

// A running agent: its own state outweighs the file's, the marker and the drop are read
// from what the machine says, the outbox's destinations and the alarm log's lines are
// kept as data.
TEST_F(StatusGather, TheRunningAgentsStateTheMachineAndTheOutboxAsData) {
  const auto& f = taken.cfg.folders;
  // Lives until the test returns, so the data folder is still locked while gather() looks at it.
  // The test process plays the agent, which is why its own pid goes into the state.
  AgentLock lock;
  std::string why;
  ASSERT_TRUE(lock.acquire(f.data_dir, why)) << why;
  AgentState st;
  st.pid = static_cast<int>(::getpid());
  st.since_ms = 1'790'000'000'000;
  st.restarts = 2;
  st.last_restart = "the plug-in stopped";
  // A word that disagrees with both the marker and the failure set below, so the expected
  // `failing` shows which of them wins.
  st.protection = "monitoring";
  st.policy_id = "P1";
  st.policy_text = "net=internet,block=ip,audit=yes";
  st.warnings = {"w1"};
  // Plug-in and server address differ from the ones given to the config further down, so each
  // check tells which source was used.
  st.plugin = "/opt/agent-took.so";
  st.server_url = "http://127.0.0.1:9/agent-took";
  st.failing_what = "IP drop";
  st.failing_since_ms = 1'790'000'100'000;
  st.failing_reason = "CAP_NET_ADMIN is not in effect";
  st.failing_refused = 3;
  st.means_warnings = {"no CAP_NET_RAW"};
  ASSERT_TRUE(write_state(f.data_dir, st, &why)) << why;
  taken.cfg.plugin_path = "/opt/file.so";  // the file's, not in force
  taken.cfg.server_url = "http://127.0.0.1:9/file";
  // A refused config file does not hide the running agent: the report carries this text unchanged
  // beside the agent's state.
  taken.parse_error = taken.path + ":3: unknown key \"x\"";

  os->marker_status = pal::RegStatus::found;
  os->marker = "2026-12-25 09:30:00";
  // Given out of order on purpose; the report is expected to list eth0, lo, wlan0.
  os->links = {link("wlan0", false), link("eth0", true), link("lo", true)};
  drop = {true, true, "1h2m3s500ms"};
  {
    // The inner block destroys this Outbox before gather() reads the same database.
    Outbox box;
    ASSERT_TRUE(box.open(f.data_dir + "/outbox.db", {"server", "syslog"}, {}, &why)) << why;
    // Both entries are acknowledged for syslog alone, so syslog ends with 2 delivered and 0
    // pending while the server still has 2 pending. The sequence number is read from the entry
    // after add().
    for (int i = 0; i < 2; ++i) {
      OutboxEntry e;
      e.kind = event_kind::incident;
      e.received_ms = 1'790'000'000'000 + i;
      e.body = "{}";
      ASSERT_TRUE(box.add(e, &why)) << why;
      ASSERT_TRUE(box.acknowledge("syslog", e.seq));
    }
    // A failure delivers nothing: both entries stay pending for the server, and this time and text
    // become its failing_since_ms and last_error.
    ASSERT_TRUE(box.failed("server", 1'790'000'200'000, "HTTP 503"));
  }
  alarm_log({"2026-12-25 09:30:00 ALARM kind=4 repop title=\"Outreach\" message=\"reached\"",
             "2026-12-25 09:30:01 started as pid 7",
             encode_alarm_line({-1, "5", "", "restored \"now\"", true, false, false})});

  const StatusReport r = gather();
  EXPECT_EQ(r.config_path, taken.path);
  EXPECT_EQ(r.config_refused, taken.parse_error);
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.pid, st.pid);
  EXPECT_EQ(r.since_ms, st.since_ms);
  EXPECT_EQ(r.restarts, 2);
  EXPECT_EQ(r.last_restart, "the plug-in stopped");
  EXPECT_EQ(r.plugin, "/opt/agent-took.so");
  // Exactly one check, made with the address the agent took and not the file's.
  EXPECT_EQ(servers_asked, std::vector<std::string>{"http://127.0.0.1:9/agent-took"});
  EXPECT_EQ(r.server_url, st.server_url);
  EXPECT_FALSE(r.server_online);
  EXPECT_EQ(r.server_why, "connection refused");
  ASSERT_TRUE(r.policy);
  EXPECT_EQ(r.policy->id, "P1");
  EXPECT_EQ(r.policy_warnings, st.warnings);
  // The marker is held, but a block the agent cannot apply says more.
  EXPECT_EQ(r.protection, Protection::failing);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->what, "IP drop");
  EXPECT_EQ(r.failure->since_ms, st.failing_since_ms);
  EXPECT_EQ(r.failure->refused_attempts, 3);
  EXPECT_EQ(r.protection_warnings, st.means_warnings);
  EXPECT_EQ(r.marker, MarkerState::present);
  EXPECT_EQ(r.marker_since, "2026-12-25 09:30:00");
  EXPECT_TRUE(r.drop_table && r.drop_in_force);
  // 1 h + 2 min + 3 s + 500 ms = 3600 + 120 + 3 + 0.5 = 3723.5 seconds.
  EXPECT_EQ(r.drop_lifts_in_s, 3723.5);
  ASSERT_EQ(r.links.size(), 3u);
  EXPECT_EQ(r.links[0].name, "eth0");
  EXPECT_TRUE(r.links[0].up);
  EXPECT_EQ(r.links[2].name, "wlan0");
  EXPECT_FALSE(r.links[2].up);
  EXPECT_EQ(r.pending_reports, 0);  // no archive
  EXPECT_EQ(r.outbox_reports, 2);
  // 0 in the archive and 2 in the outbox. Reports are counted, not deliveries: both still wait for
  // the server although syslog has them.
  EXPECT_EQ(r.undelivered_reports(), 2);
  EXPECT_EQ(r.delivered_reports, 0);  // no history
  ASSERT_TRUE(r.destinations);
  ASSERT_EQ(r.destinations->size(), 2u);
  // The order of destinations is not relied on: the server is found by name, and syslog is
  // whichever of the two has the other address. The size check above keeps both indexes valid.
  const DestinationState& server = (*r.destinations)[0].name == "server" ? (*r.destinations)[0] : (*r.destinations)[1];
  const DestinationState& syslog = &server == &(*r.destinations)[0] ? (*r.destinations)[1] : (*r.destinations)[0];
  EXPECT_EQ(server.pending, 2);
  EXPECT_EQ(server.last_error, "HTTP 503");
  EXPECT_EQ(server.failing_since_ms, 1'790'000'200'000);
  EXPECT_EQ(syslog.pending, 0);
  EXPECT_EQ(syslog.delivered, 2);
  ASSERT_EQ(r.last_alarms.size(), 2u);  // the log's other line is none
  EXPECT_EQ(r.last_alarms[0].title, "Outreach");
  EXPECT_TRUE(r.last_alarms[0].repop);
  EXPECT_TRUE(r.last_alarms[1].notice);
  EXPECT_EQ(r.last_alarms[1].message, "restored \"now\"");

  // Both forms from the same report.
  const nlohmann::json j = status_json(r);
  EXPECT_EQ(j["protection"], "failing");
  EXPECT_EQ(j["report_destinations"].size(), 2u);
  EXPECT_EQ(j["last_alarms"][1]["message"], "restored \"now\"");
  const std::string text = status_text(r);
  // The failure, drop and server texts are searched only up to where a time or duration begins, so
  // its format is not fixed here.
  EXPECT_NE(text.find("protection: FAILING: IP drop since "), std::string::npos) << text;
  EXPECT_NE(text.find("links: eth0 up lo up wlan0 down\n"), std::string::npos) << text;
  EXPECT_NE(text.find("IP drop (table inet corvane_block): in force, lifts by itself in "), std::string::npos) << text;
  EXPECT_NE(text.find("  server: 2 pending, 0 delivered, failing since "), std::string::npos) << text;
}

// No agent, and what cannot be read: the file's plug-in and policy, and each unknown kept
// apart from "none".
TEST_F(StatusGather, NoAgentAndWhatCannotBeRead) {
  // No lock is taken and no state written, so the report has only the config and the machine to go
  // by.
  const auto& f = taken.cfg.folders;
  taken.cfg.plugin_path = "/opt/file.so";
  taken.verdict.has_policy = true;
  taken.verdict.policy_id = "F";
  taken.verdict.text = "net=internet";
  // A failed read must come out as `unknown`, since `absent` would claim there is no marker.
  os->marker_status = pal::RegStatus::error;
  os->adapters_rc = -1;
  // Filled in although the call fails, to show that the report drops links that come with a bad
  // return code.
  os->links = {link("eth0", true)};
  fs::create_directories(f.exe_dir + "/arc_file");
  // The file exists but is garbage. In the test above the archive was missing, which counts as 0
  // reports; an unreadable one must give no number. The temporary stream closes at the end of the
  // statement, so the bytes are on disk in time.
  std::ofstream(f.exe_dir + "/arc_file/his_una_outnet") << "not an archive";
  std::ofstream(f.data_dir + "/outbox.db") << "not a database";
  std::ofstream(f.data_dir + "/reports.db") << "not a database";

  const StatusReport r = gather();
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.pid, 0);
  EXPECT_FALSE(r.since_ms);
  EXPECT_FALSE(r.restarts);
  EXPECT_EQ(r.protection, Protection::not_running);
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(r.plugin, "/opt/file.so");
  ASSERT_TRUE(r.policy);
  EXPECT_EQ(r.policy->id, "F");
  EXPECT_EQ(r.marker, MarkerState::unknown);
  EXPECT_TRUE(r.links.empty());
  // No server address is set here, so the check is not called, and the reason expected below comes
  // from gather_status and not from `server_why`.
  EXPECT_TRUE(servers_asked.empty());
  EXPECT_FALSE(r.server_online);
  EXPECT_EQ(r.server_why, "no management server configured");
  EXPECT_FALSE(r.pending_reports);
  EXPECT_FALSE(r.outbox_reports);
  EXPECT_FALSE(r.undelivered_reports());
  EXPECT_FALSE(r.delivered_reports);
  EXPECT_FALSE(r.destinations);
  EXPECT_TRUE(r.last_alarms.empty());

  const nlohmann::json j = status_json(r);
  // The pid is a plain 0 in the report but null in the JSON, like the counts that could not be
  // read.
  for (const char* key : {"pid", "since", "restarts", "pending_reports", "outbox_reports", "undelivered_reports",
                          "delivered_reports", "report_destinations"})
    EXPECT_TRUE(j[key].is_null()) << key;
  EXPECT_EQ(j["adapter_block"]["marker"], "unknown");
  const std::string text = status_text(r);
  EXPECT_NE(text.find("undelivered reports: unknown (the plug-in's archive cannot be read, the outbox cannot be read)\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("report destinations: none (no outbox)\n"), std::string::npos) << text;
}

// Every word the agent writes into its state file is one status knows; an unknown one is
// passed on as it was told.
TEST(StatusProtection, TheAgentsWordsRoundTrip) {
  // `other` is left out because it has no word of its own: it stands for whatever unknown word was
  // read, which protection_said keeps.
  for (Protection p : {Protection::not_running, Protection::starting, Protection::no_policy, Protection::monitoring,
                       Protection::adapter_block, Protection::ip_drop, Protection::restarting, Protection::stopped,
                       Protection::failing})
    EXPECT_EQ(protection_of_word(protection_word(p)), p) << protection_word(p);
  EXPECT_EQ(protection_of_word("dreaming"), Protection::other);
  StatusReport r;
  r.protection = Protection::other;
  r.protection_said = "dreaming";
  EXPECT_STREQ(status_protection_word(r), "dreaming");
}

}  // namespace
