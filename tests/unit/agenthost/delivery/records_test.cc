// What the records say: the trigger read from the probes' lines, the entry's message and
// fields, durations and alarm kinds in words, lines without escapes, and who checked in.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/record_words.h"
#include "runtime/agenthost/delivery/relp_sink.h"
#include "runtime/agenthost/delivery/trigger_watch.h"
#include "runtime/agenthost/protection/checkin_note.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os_wrapper.h"

namespace {

struct TriggerCase {
  const char* name;
  std::vector<std::string> lines;  // of the shared log, in order
  const char* probe;
  const char* target;
  const char* gateway;
};
void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }
class TriggerLines : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerLines, TheLatestProbeLineIsTheTrigger) {
  const TriggerCase& c = GetParam();
  corvane::TriggerWatch watch([] { return std::int64_t{1767225600000}; });
  for (const auto& l : c.lines) watch.on_log_line("Quillfern", l);
  const corvane::Trigger t = watch.latest();
  EXPECT_EQ(t.probe, c.probe);
  EXPECT_EQ(t.target, c.target);
  EXPECT_EQ(t.gateway, c.gateway);
  EXPECT_EQ(t.seen_ms, t.probe.empty() ? 0 : 1767225600000);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, TriggerLines,
    ::testing::Values(
        TriggerCase{"ping", {"[2][HTestCanPing:70] ping OK:198.18.1.1"}, "ping", "198.18.1.1", ""},
        TriggerCase{"http",
                    {"[2][HTestOurJboss:208] http http://198.18.2.2:8080/eu/record.jsp?stragentid=a, ret 0",
                     "[2][HTestOurJboss:211] http OK:http://198.18.2.2:8080/eu/record.jsp?stragentid=a"},
                    "http", "http://198.18.2.2:8080/eu/record.jsp?stragentid=a", ""},
        // The gateway check that armed the traffic probe names the gateway in use.
        TriggerCase{"traffic_behind_another_gateway",
                    {"[2][HSuperNetoutMgr:587] gate change from old 02:00:00:00:00:0A to new 02:00:00:00:00:0B, "
                     "str_gw_ip 198.18.4.1, i_status 0",
                     "[2][HTestNetCommBytes:64] GetIpStatistics first, dwInReceives 1200",
                     "[2][HTestNetCommBytes:75] GetIpStatistics new is 1234, old 1200"},
                    "traffic", "received IP datagrams: 1234, 1200 when the watch began",
                    "198.18.4.1 (02:00:00:00:00:0B; the office gateway is 02:00:00:00:00:0A)"},
        TriggerCase{"traffic_gateway_unresolved",
                    {"[2][HSuperNetoutMgr:587] gate change from old 02:00:00:00:00:0A to new , str_gw_ip 198.18.4.1, "
                     "i_status 1",
                     "[2][HTestNetCommBytes:75] GetIpStatistics new is 7, old 5"},
                    "traffic", "received IP datagrams: 7, 5 when the watch began",
                    "198.18.4.1 (hardware address unknown; the office gateway is 02:00:00:00:00:0A)"},
        TriggerCase{"traffic_no_gateway",
                    {"[2][HSuperNetoutMgr:603] gate change from old 02:00:00:00:00:0A to new ",
                     "[2][HTestNetCommBytes:75] GetIpStatistics new is 7, old 5"},
                    "traffic", "received IP datagrams: 7, 5 when the watch began",
                    "none (the machine has no default gateway; the office gateway is 02:00:00:00:00:0A)"},
        // Other lines, the monitor's own among them, leave the latest trigger as it was.
        TriggerCase{"later_lines_keep_it",
                    {"[2][HTestCanPing:70] ping OK:198.18.1.1",
                     "[2][HSuperNetoutMgr:315] Find abnormal Network Connection, so Disable All IP data !!!!",
                     "[1][HTestCanPing:70] ping OK:not a level 2 line", "ping OK:198.18.9.9"},
                    "ping", "198.18.1.1", ""},
        TriggerCase{"the_newest_wins",
                    {"[2][HTestCanPing:70] ping OK:198.18.1.1",
                     "[2][HTestOurJboss:211] http OK:http://198.18.2.2/eu/record.jsp"},
                    "http", "http://198.18.2.2/eu/record.jsp", ""},
        TriggerCase{"none_seen", {"[2][HTestCanPing:56] HTestCanPing start"}, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A report takes the trigger of its own detection: seen just before, and only once. One the
// plug-in offers again later, or one after a probe line long gone, names none.
TEST(TriggerLines, AReportTakesItsDetectionsTriggerOnceAndOnlyWhileFresh) {
  std::int64_t now = 1767225600000;
  corvane::TriggerWatch watch([&] { return now; });
  watch.on_log_line("Quillfern", "[2][HTestCanPing:70] ping OK:198.18.1.1");
  now += 50;
  EXPECT_EQ(watch.take().target, "198.18.1.1");
  EXPECT_EQ(watch.take().probe, "") << "a second report of no new detection";
  watch.on_log_line("Quillfern", "[2][HTestCanPing:70] ping OK:198.18.1.2");
  now += corvane::TriggerWatch::kFreshMs + 1;
  EXPECT_EQ(watch.take().probe, "") << "a probe line of another, older detection";
}

TEST(TriggerLines, TheNetOutLogIsNotRead) {
  corvane::TriggerWatch watch([] { return std::int64_t{1}; });
  watch.on_log_line("NetOut", "[2][HTestCanPing:70] ping OK:198.18.1.1");
  EXPECT_EQ(watch.latest().probe, "");
}

TEST(RecordWords, DurationsAlarmKindsAndLines) {
  const std::map<std::int64_t, std::string> durations = {
      {0, "0 s"},       {45, "45 s"},           {60, "1 min"},       {125, "2 min 5 s"}, {3600, "1 h"},
      {3660, "1 h 1 min"}, {28787, "7 h 59 min"}, {28800, "8 h"}, {90061, "1 d 1 h"}, {3 * 86400, "3 d"},
      {-5, "0 s"}};
  for (const auto& [s, words] : durations) EXPECT_EQ(corvane::duration_words(s), words) << s;

  const std::map<std::string, std::string> kinds = {{"5", "once"}, {"4", "repeat"}, {"6", "always"}, {"9", "9"}};
  for (const auto& [code, name] : kinds) EXPECT_EQ(corvane::alarm_kind_name(code), name) << code;

  // A line of the log, or an entry's message, holds no escape a reader has to decode.
  const std::map<std::string, std::string> lines = {{"refused: Operation not permitted\n", "refused: Operation not permitted"},
                                                    {"one\r\ntwo\nthree", "one; two; three"},
                                                    {"tab\there", "tab here"},
                                                    {"esc\x1b[31mred", "esc [31mred"},
                                                    {"\n", ""}};
  for (const auto& [in, out] : lines) EXPECT_EQ(corvane::one_line(in), out) << in;

  EXPECT_EQ(corvane::wait_seconds(1000, 8250), "7.250");
  EXPECT_EQ(corvane::wait_seconds(9000, 8000), "0.000");
  const std::string t = corvane::rfc3339_time(1767225600123);
  EXPECT_EQ(t.size(), 29u) << t;
  EXPECT_EQ(t.substr(19, 4), ".123") << t;
  EXPECT_TRUE(t[23] == '+' || t[23] == '-') << t;
}

std::map<std::string, std::string> fields_of(const corvane::EventText& t) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : t.fields) {
    EXPECT_EQ(m.count(k), 0u) << "field given twice: " << k;
    m[k] = v;
  }
  return m;
}

corvane::OutboxEntry incident_entry(const corvane::Identity& who, const corvane::RecordFields& r) {
  corvane::OutboxEntry e;
  e.id = "9f0c0d9e2b7a41c58e0f9a1d2c3b4a59";
  e.kind = corvane::event_kind::incident;
  e.received_ms = who.received_ms;
  e.plug = "HostSecurity";
  e.cata = "UnauthAccess";
  e.body = corvane::report_json("HostSecurity", "UnauthAccess", 0, who, {r});
  return e;
}

TEST(Describe, AnIncidentSaysItsKindTriggerTimeAgentAndId) {
  corvane::Identity who;
  who.agent_id = "agent-7";
  who.agent_title = "Front desk";
  who.host_name = "desk7.office.lab";
  who.user_name = "alice";
  who.user_source = "seat0";
  who.received_ms = 1767225600000;
  who.block_kind = "ip";
  who.trigger = {"ping", "198.18.1.1", "", 1767225599000};
  corvane::RecordFields r;
  r.pid = "P-1";
  r.function = 0x8000;
  r.evidence = "eth0 up\nwlan0 down";
  corvane::OutboxEntry e = incident_entry(who, r);

  const auto texts = corvane::describe(e);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].message,
            "incident: unauthorized network outreach under policy P-1, block ip: eth0 up; wlan0 down [report "
            "9f0c0d9e2b7a41c58e0f9a1d2c3b4a59]");
  auto f = fields_of(texts[0]);
  const std::map<std::string, std::string> want = {{"TRIGGER_PROBE", "ping"},
                                                   {"TRIGGER_TARGET", "198.18.1.1"},
                                                   {"TRIGGER_TIME", corvane::rfc3339_time(1767225599000)},
                                                   {"EVENT_TIME", corvane::rfc3339_time(1767225600000)},
                                                   {"AGENT_ID", "agent-7"},
                                                   {"AGENT_TITLE", "Front desk"},
                                                   {"HOST_NAME", "desk7.office.lab"},
                                                   {"USER", "alice"},
                                                   {"REPORT_ID", e.id}};
  for (const auto& [k, v] : want) EXPECT_EQ(f[k], v) << k;
  EXPECT_EQ(f.count("TRIGGER_GATEWAY"), 0u) << "a ping has no gateway to name";

  // The server's body keeps the plug-in's record as it was, the trigger beside it.
  const auto body = nlohmann::json::parse(e.body);
  EXPECT_EQ(body["records"][0]["user"], "");
  EXPECT_EQ(body["trigger"]["target"], "198.18.1.1");
  EXPECT_EQ(body["event_time"], corvane::rfc3339_time(1767225600000));
  EXPECT_EQ(body["agent"]["user_source"], "seat0");

  // No probe line just before the report: the server gets no trigger rather than empty
  // fields, and the journal says it is unknown (the catalog's sentence has it filled in).
  who.trigger = {};
  e.body = corvane::report_json("HostSecurity", "UnauthAccess", 0, who, {r});
  f = fields_of(corvane::describe(e)[0]);
  EXPECT_EQ(f["TRIGGER_PROBE"], "unknown");
  EXPECT_NE(f["TRIGGER_TARGET"].find("no probe line"), std::string::npos);
  EXPECT_EQ(f.count("TRIGGER_TIME"), 0u);
  EXPECT_FALSE(nlohmann::json::parse(e.body).contains("trigger"));

  // One that waited 100 s in the plug-in's own queue (the core refused it then) happened
  // 100 s before the host took it.
  r.time = 100;
  e.body = corvane::report_json("HostSecurity", "UnauthAccess", 0, who, {r});
  EXPECT_EQ(nlohmann::json::parse(e.body)["event_time"], corvane::rfc3339_time(1767225600000 - 100000));
  f = fields_of(corvane::describe(e)[0]);
  EXPECT_EQ(f["EVENT_TIME"], corvane::rfc3339_time(1767225600000 - 100000));
  EXPECT_EQ(f["AGE_S"], "100");
}

TEST(Describe, AnEventSaysItsKindFirstAndItsIdLast) {
  struct Case {
    const char* kind;
    nlohmann::json body;
    const char* message;
    std::map<std::string, std::string> fields;
  };
  const nlohmann::json agent = {{"agent_id", "agent-7"}, {"agent_title", "T"}, {"host_name", "h.lab"}};
  const std::vector<Case> cases = {
      {corvane::event_kind::alarm,
       {{"message", "alarm shown: Outreach: stop"}, {"alarm_kind", "4"}, {"agent", agent}},
       "alarm shown: Outreach: stop [report ID]",
       {{"ALARM_KIND", "repeat"}, {"ALARM_KIND_CODE", "4"}, {"AGENT_ID", "agent-7"}, {"HOST_NAME", "h.lab"}}},
      {corvane::event_kind::block_begun,
       {{"message", "all IP traffic but loopback dropped for 8 h"}, {"duration_s", "28800"}, {"agent", agent}},
       "block-begun: all IP traffic but loopback dropped for 8 h [report ID]",
       {{"DURATION_S", "28800"}, {"AGENT_TITLE", "T"}}},
      {corvane::event_kind::checkin, {{"agent", agent}}, "checkin [report ID]", {{"AGENT_ID", "agent-7"}}},
  };
  for (const Case& c : cases) {
    corvane::OutboxEntry e;
    e.id = "ID";
    e.kind = c.kind;
    e.received_ms = 1767225600000;
    e.body = c.body.dump();
    const auto texts = corvane::describe(e);
    ASSERT_EQ(texts.size(), 1u) << c.kind;
    EXPECT_EQ(texts[0].message, c.message) << c.kind;
    auto f = fields_of(texts[0]);
    EXPECT_EQ(f.count("AGENT"), 0u) << "the agent object is not a field of its own";
    EXPECT_EQ(f["EVENT_TIME"], corvane::rfc3339_time(1767225600000)) << c.kind;
    for (const auto& [k, v] : c.fields) EXPECT_EQ(f[k], v) << c.kind << " " << k;
  }
}

struct Holding : corvane::ReportSink {
  std::string name() const override { return "hold"; }
  size_t deliver(const std::vector<corvane::OutboxEntry>&, std::string* why) override {
    if (why) *why = "held";
    return 0;
  }
};

// Where the journal gets the block's events, the agent's own log (also the journal, under the
// service manager) does not say the same change again; a drop renewed is no event and is said.
TEST(OneEventOnce, TheIpDropsChangesAndFailureAreNotRepeatedByTheAgentsLog) {
  char t[] = "/tmp/corvane-once-XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  for (const bool journal : {true, false}) {
    // Under the service manager the agent's log is the journal: stderr is its stream.
    struct stat err {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &err), 0);
    const std::string stream = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
    if (journal) ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
    corvane::AgentConfig cfg;
    cfg.sinks.journal = journal;
    cfg.sinks.journal_auto = false;  // journald need not run here
    corvane::AlarmCenter alarms(60000);
    std::vector<std::string> log;
    corvane::AgentHost host(cfg, alarms, [&](const std::string& l) { log.push_back(l); },
                            [] { return std::int64_t{1767225600000}; });
    bool refuse = true;
    host.set_net_control([&](int, std::string* why) {
      if (refuse) *why = "Operation not permitted";
      return refuse ? -1 : 0;
    });
    std::vector<std::unique_ptr<corvane::ReportSink>> sinks;
    sinks.push_back(std::make_unique<Holding>());
    ASSERT_TRUE(host.open_outbox(dir + "/outbox-" + std::to_string(journal) + ".db", std::move(sinks)));
    host.network_control(28800, 2, "");  // refused: a block-failed event
    refuse = false;
    host.network_control(28800, 2, "");
    host.network_control(28800, 2, "");  // renewed while it holds
    host.network_control(0, 2, "");
    ::unsetenv("JOURNAL_STREAM");
    const std::string failing = "protection FAILING: the IP drop could not be applied: Operation not permitted";
    std::vector<std::string> want =
        journal ? std::vector<std::string>{"network control: all IP traffic but loopback dropped for 8 h (mode 2)"}
                : std::vector<std::string>{failing, "network control: all IP traffic but loopback dropped for 8 h (mode 2)",
                                           "network control: all IP traffic but loopback dropped for 8 h (mode 2)",
                                           "network control: IP traffic let through"};
    // The spell's end is said in the log either way, the event being the failure's only.
    std::erase_if(log, [](const std::string& l) { return l.find("protection restored") != std::string::npos; });
    EXPECT_EQ(log, want) << "journal " << journal;
    std::vector<std::pair<corvane::OutboxEntry, std::vector<std::string>>> held;
    ASSERT_TRUE(host.outbox()->pending(held));
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].first.kind, corvane::event_kind::block_failed);
    held.erase(held.begin());
    EXPECT_EQ(corvane::describe(held[0].first)[0].message,
              "block-begun: all IP traffic but loopback dropped for 8 h [report " + held[0].first.id + "]");
  }
  std::filesystem::remove_all(dir);
}

class Checkin : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/corvane-checkin-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
  const std::int64_t now = 1767225600000;
};

TEST_F(Checkin, TheNoteSaysWhoAndIsTakenOnce) {
  corvane::CheckinNote n = corvane::this_process_checkin(now);
  EXPECT_EQ(n.uid, ::getuid());
  EXPECT_NE(n.command.find("agenthost_unit_tests"), std::string::npos) << n.command;
  n.user = "root";
  n.login = "alice";
  n.sudo_user = "alice";
  n.command = "corvane-agent checkin";
  ASSERT_TRUE(corvane::write_checkin_note(dir, n, nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(corvane::checkin_note_path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto taken = corvane::take_checkin_note(dir, now + 1500);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(corvane::checkin_message(taken),
            "an administrator checked in: uid " + std::to_string(n.uid) +
                " (root), logged in as alice, through sudo by alice, with \"corvane-agent checkin\"; the "
                "adapter-block marker is gone");
  const auto fields = corvane::checkin_fields(taken);
  std::map<std::string, std::string> f(fields.begin(), fields.end());
  EXPECT_EQ(f["checkin_by"], "check-in");
  EXPECT_EQ(f["checkin_login"], "alice");
  EXPECT_EQ(f["checkin_command"], "corvane-agent checkin");
  EXPECT_FALSE(corvane::take_checkin_note(dir, now + 2000).has_value()) << "one note served two removals";
}

// A note that does not belong to this removal, or that someone else could have written, says
// nothing: the marker was removed by another program.
// The note stays only where the marker went: a removal that failed, or of no marker at all,
// must not name this user as the one who checked in when something else removes it later.
TEST_F(Checkin, TheNoteStaysOnlyWhenTheMarkerWasRemoved) {
  struct Store : pal::OsWrapper {
    using pal::OsWrapper::OsWrapper;
    pal::RegStatus answer = pal::RegStatus::found;
    pal::RegStatus reg_delete(const std::string&, const std::string&) override { return answer; }
  };
  for (const pal::RegStatus answer : {pal::RegStatus::found, pal::RegStatus::absent, pal::RegStatus::error}) {
    pal::LinuxOsConfig cfg;
    cfg.registry_path = dir + "/registry.db";
    Store os(pal::make_linux_os(cfg));
    os.answer = answer;
    std::string why;
    EXPECT_EQ(corvane::remove_marker_noting_who(os, dir, &why), answer);
    EXPECT_EQ(why, "");
    EXPECT_EQ(std::filesystem::exists(corvane::checkin_note_path(dir)), answer == pal::RegStatus::found)
        << static_cast<int>(answer);
    corvane::drop_checkin_note(dir);
  }
}

TEST_F(Checkin, NoFreshTrustedNoteMeansAnotherProgram) {
  struct Case {
    const char* name;
    std::int64_t written_at;
    mode_t mode;
  };
  for (const Case& c : {Case{"stale", now - corvane::kCheckinNoteFreshMs - 1, 0600},
                        Case{"others_may_write", now, 0622}, Case{"missing", -1, 0}}) {
    if (c.written_at >= 0) {
      corvane::CheckinNote n;
      n.at_ms = c.written_at;
      n.user = "mallory";
      ASSERT_TRUE(corvane::write_checkin_note(dir, n, nullptr));
      ASSERT_EQ(::chmod(corvane::checkin_note_path(dir).c_str(), c.mode), 0);
    }
    const auto taken = corvane::take_checkin_note(dir, now);
    EXPECT_FALSE(taken.has_value()) << c.name;
    EXPECT_EQ(corvane::checkin_message(taken).rfind("the marker was removed by another program", 0), 0u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(corvane::checkin_note_path(dir))) << c.name << ": left for the next removal";
  }
}

// The host records the check-in with the note that the removing program left.
TEST_F(Checkin, TheHostsCheckinEventCarriesTheNote) {
  for (const bool with_note : {true, false}) {
    corvane::AgentConfig cfg;
    cfg.folders.data_dir = dir;
    cfg.sinks.journal = false;
    corvane::AlarmCenter alarms(60000);
    corvane::AgentHost host(cfg, alarms, [](const std::string&) {}, [this] { return now; });
    std::vector<std::unique_ptr<corvane::ReportSink>> sinks;
    sinks.push_back(std::make_unique<Holding>());
    const std::string box = dir + "/outbox-" + std::to_string(with_note) + ".db";
    ASSERT_TRUE(host.open_outbox(box, std::move(sinks)));
    host.observe_marker(pal::RegStatus::found);
    if (with_note) {
      corvane::CheckinNote n = corvane::this_process_checkin(now);
      n.sudo_user = "alice";
      ASSERT_TRUE(corvane::write_checkin_note(dir, n, nullptr));
    }
    host.observe_marker(pal::RegStatus::absent);
    std::vector<std::pair<corvane::OutboxEntry, std::vector<std::string>>> held;
    ASSERT_TRUE(host.outbox()->pending(held));
    const corvane::OutboxEntry* checkin = nullptr;
    for (const auto& [e, waiting] : held)
      if (e.kind == corvane::event_kind::checkin) checkin = &e;
    ASSERT_NE(checkin, nullptr);
    auto f = fields_of(corvane::describe(*checkin)[0]);
    EXPECT_EQ(f["CHECKIN_BY"], with_note ? "check-in" : "another program");
    EXPECT_EQ(f["CHECKIN_SUDO_USER"], with_note ? "alice" : "");
    EXPECT_EQ(f["CHECKIN_UID"], with_note ? std::to_string(::getuid()) : "");
  }
}

// The syslog message a collector takes whole: the evidence once, in the text, and a message
// over the destination's limit shortened by its rule (the evidence first, the ids never).
// The evidence of a machine with n links, a line each as the plug-in writes it.
std::string links(int n, const std::string& extra = "") {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "eth" + std::to_string(i) + extra + " 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
           "/24 fe80::" + std::to_string(i) + "/64 up mtu 1500 gateway 198.18.0.1 dns 198.18.0.53\n";
  return out;
}

corvane::OutboxEntry incident_with(const std::string& evidence) {
  corvane::Identity who;
  who.agent_id = "agent-7";
  who.host_name = "desk7.office.lab";
  who.received_ms = 1767225600000;
  who.block_kind = "ip";
  corvane::RecordFields r;
  r.pid = "P-1";
  r.function = 0x8000;
  r.evidence = evidence;
  return incident_entry(who, r);
}

corvane::OutboxEntry event(const std::string& reason) {
  corvane::OutboxEntry e;
  e.id = "0a0c0d9e2b7a41c58e0f9a1d2c3b4a60";
  e.kind = corvane::event_kind::policy_refused;
  e.received_ms = 1767225600000;
  e.body = nlohmann::json{{"message", "policy file not taken: " + reason}, {"reason", reason}}.dump();
  return e;
}

bool whole_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

struct FitCase {
  const char* name;
  corvane::OutboxEntry entry;
  size_t max;
  bool cut;               // whether the message had to be shortened
  const char* kept;       // a part that stays whole
};

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, TheMessageFitsWithItsIds) {
  const FitCase& c = GetParam();
  const corvane::EventText t = corvane::describe(c.entry).at(0);
  const std::string whole = corvane::syslog_message(t, c.entry.kind, 4, "desk7.office.lab", 42, c.entry.received_ms);
  const std::string msg =
      corvane::syslog_message_within(t, c.entry.kind, 4, "desk7.office.lab", 42, c.entry.received_ms, c.max);
  EXPECT_LE(msg.size(), c.max);
  EXPECT_TRUE(whole_utf8(msg)) << "a character was split";
  EXPECT_EQ(msg.find(" evidence=\""), std::string::npos) << "the evidence is sent twice";
  EXPECT_NE(msg.find(" message_id=\"" + t.message_id + "\" kind=\"" + c.entry.kind + "\" report_id=\"" + c.entry.id + "\""),
            std::string::npos)
      << msg;
  EXPECT_TRUE(msg.ends_with(" [report " + c.entry.id + "]")) << msg.substr(msg.size() - 80);
  EXPECT_NE(msg.find(c.kept), std::string::npos) << msg;
  if (!c.cut) {
    EXPECT_EQ(msg, whole);
    return;
  }
  // The marker names what went, and the room is used (not the whole part dropped).
  const size_t at = msg.find(corvane::kCutMarker);
  ASSERT_NE(at, std::string::npos) << msg;
  const size_t lost = std::stoul(msg.substr(at + std::string(corvane::kCutMarker).size()));
  EXPECT_GT(lost, 0u);
  EXPECT_GT(msg.size(), c.max - 64) << "more was cut than needed";
}

const std::string kMulti = [] {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += "\xC3\xA9\xE2\x82\xAC";  // "é€"
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Messages, Fit,
    ::testing::Values(FitCase{"small", incident_with("eth0 up\nwlan0 down"), 8000, false, "eth0 up; wlan0 down [report"},
                      // Sent once, sixty links fit under rsyslog's default.
                      FitCase{"sixty_links", incident_with(links(60)), 8000, false, "eth59 198.18.0.59/24"},
                      FitCase{"many_links", incident_with(links(150)), 8000, true, "eth0 198.18.0.0/24"},
                      FitCase{"many_links_small_limit", incident_with(links(150)), 2048, true, "under policy P-1, block ip"},
                      FitCase{"multibyte", incident_with(kMulti), 4000, true, "\xC3\xA9\xE2\x82\xAC"},
                      // No evidence: the longest value goes, the ids stay.
                      FitCase{"long_event_field", event(std::string(20000, 'r')), 8000, true, "policy file not taken"}),
    [](const auto& info) { return std::string(info.param.name); });

// The marker counts exactly the bytes that went from the evidence.
TEST(Fit, TheMarkerNamesTheBytesCut) {
  const corvane::OutboxEntry e = incident_with(links(150));
  const corvane::EventText t = corvane::describe(e).at(0);
  const std::string msg = corvane::syslog_message_within(t, e.kind, 4, "h", 1, e.received_ms, 8000);
  const size_t at = msg.find(std::string(" ") + corvane::kCutMarker);
  ASSERT_NE(at, std::string::npos);
  const size_t lost = std::stoul(msg.substr(at + 1 + std::string(corvane::kCutMarker).size()));
  const std::string evidence = t.message.substr(t.cut_at, t.cut_size);
  const size_t kept = evidence.size() - lost;
  EXPECT_EQ(msg.substr(msg.find(evidence.substr(0, 40)), kept), evidence.substr(0, kept));
  EXPECT_EQ(msg.substr(at), std::string(" ") + corvane::kCutMarker + std::to_string(lost) + " bytes cut] [report " + e.id + "]");
}

// The collector's certificate names its peer as real collectors are named: host names (and
// the certificate's wildcards), addresses by IP name only (v4 and v6, however written), the
// common name only where there is no DNS name, "*.domain" one label under the domain.
struct PeerCase {
  const char* name;
  std::vector<std::string> sans;  // "DNS:..." or "IP:..."
  const char* cn;
  const char* peer;
  bool match;
};

std::string self_signed(const std::vector<std::string>& sans, const std::string& cn) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t der{};
  std::string out;
  const time_t now = ::time(nullptr);
  unsigned char serial = 1;
  bool ok = gnutls_x509_privkey_init(&key) == 0 &&
            gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0 &&
            gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_set_version(crt, 3) == 0 &&
            gnutls_x509_crt_set_serial(crt, &serial, 1) == 0 && gnutls_x509_crt_set_activation_time(crt, now) == 0 &&
            gnutls_x509_crt_set_expiration_time(crt, now + 3600) == 0 && gnutls_x509_crt_set_key(crt, key) == 0 &&
            gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()) == 0;
  for (const std::string& san : sans) {
    const std::string v = san.substr(san.find(':') + 1);
    if (san.rfind("IP:", 0) == 0) {
      unsigned char ip[16];
      const bool v6 = v.find(':') != std::string::npos;
      ok = ok && ::inet_pton(v6 ? AF_INET6 : AF_INET, v.c_str(), ip) == 1 &&
           gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, v6 ? 16 : 4, GNUTLS_FSAN_APPEND) == 0;
    } else {
      ok = ok && gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, v.data(), static_cast<unsigned>(v.size()),
                                                      GNUTLS_FSAN_APPEND) == 0;
    }
  }
  ok = ok && gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) == 0 &&
       gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == 0;
  if (ok) out.assign(reinterpret_cast<const char*>(der.data), der.size);
  gnutls_free(der.data);
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  return out;
}

class Peers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(Peers, TheCertificateNamesThePeer) {
  const PeerCase& c = GetParam();
  const std::string der = self_signed(c.sans, c.cn);
  ASSERT_FALSE(der.empty()) << "GnuTLS made no certificate";
  EXPECT_EQ(corvane::certificate_names_peer(der, c.peer), c.match) << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Relp, Peers,
    ::testing::Values(PeerCase{"dns", {"DNS:collector.lab"}, "x", "collector.lab", true},
                      PeerCase{"dns_any_case", {"DNS:collector.lab"}, "x", "Collector.LAB", true},
                      PeerCase{"dns_other", {"DNS:collector.lab"}, "x", "other.lab", false},
                      PeerCase{"cn_without_dns", {}, "collector.lab", "collector.lab", true},
                      PeerCase{"cn_beside_dns", {"DNS:collector.lab"}, "other.lab", "other.lab", false},
                      PeerCase{"ipv4", {"DNS:collector.lab", "IP:198.18.0.5"}, "x", "198.18.0.5", true},
                      PeerCase{"ipv4_other", {"IP:198.18.0.5"}, "x", "198.18.0.6", false},
                      PeerCase{"ipv4_as_dns_name", {"DNS:198.18.0.5"}, "x", "198.18.0.5", false},
                      PeerCase{"ipv6", {"IP:2001:db8::5"}, "x", "2001:db8::5", true},
                      PeerCase{"ipv6_written_long", {"IP:2001:db8::5"}, "x", "2001:db8:0:0:0:0:0:5", true},
                      PeerCase{"ipv6_other", {"IP:2001:db8::5"}, "x", "2001:db8::6", false},
                      PeerCase{"wildcard_certificate", {"DNS:*.office.lab"}, "x", "collector.office.lab", true},
                      PeerCase{"wildcard_peer", {"DNS:a.collector.lab"}, "x", "*.collector.lab", true},
                      PeerCase{"wildcard_peer_two_labels", {"DNS:a.b.collector.lab"}, "x", "*.collector.lab", false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a refusal lists: each name the certificate carries, by its kind.
TEST(Peers, TheRefusalListsTheCertificatesNames) {
  const std::string der = self_signed({"DNS:collector.lab", "IP:198.18.0.5", "IP:2001:db8::5"}, "collector.lab");
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(corvane::certificate_names(der),
            (std::vector<std::string>{"DNS:collector.lab", "IP:198.18.0.5", "IP:2001:db8::5", "CN:collector.lab"}));
  EXPECT_TRUE(corvane::certificate_names("not a certificate").empty());
}

}  // namespace
