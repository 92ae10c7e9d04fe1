// The core: a report counts as taken once it is in the outbox, and the management server
// gets it from there on the core's own thread; it leaves the outbox only when the server
// acknowledged it. Without an outbox the core refuses, so that the plug-in keeps it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/destinations.h"
#include "runtime/agenthost/delivery/record_words.h"
#include "runtime/agenthost/server/client.h"
#include "runtime/agenthost/server/online_watcher.h"
#include "runtime/agenthost/service/identity.h"
#include "tests/support/child_process.h"

namespace {

using corvane_test::Child;

struct CoreTest : ::testing::Test {
  char dir[64] = "/tmp/corvane-core-XXXXXX";
  Child server;
  std::string store;
  int silent_fd = -1;

  void SetUp() override { ASSERT_NE(::mkdtemp(dir), nullptr); store = std::string(dir) + "/store.jsonl"; }
  void TearDown() override {
    server.stop();
    if (silent_fd >= 0) ::close(silent_fd);
    std::remove(store.c_str());
    std::remove((std::string(dir) + "/reports.db").c_str());
    ::rmdir(dir);
  }

  // Starts the stand-in on an ephemeral loopback port; returns its base URL.
  std::string start_server(bool refuse, int delay_ms = 0) {
    std::vector<std::string> argv = {"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1",
                                     "--port", "0", "--store", store, "--delay-ms", std::to_string(delay_ms)};
    if (refuse) argv.push_back("--refuse-reports");
    if (!server.start(argv)) return "";
    std::string line = server.first_line(10000);
    const std::string head = "listening on ";
    if (line.rfind(head, 0) != 0) return "";
    return "http://" + line.substr(head.size());
  }

  std::string url_for(const std::string& mode) {
    if (mode == "accept") return start_server(false);
    if (mode == "refuse") return start_server(true);
    int port = 0;
    silent_fd = corvane_test::loopback_socket(mode == "silent", port);
    return "http://127.0.0.1:" + std::to_string(port);
  }

  static std::vector<UnauthorizedAccessReport_Local> one_report() {
    UnauthorizedAccessReport_Local r;
    r.mstr_pid = HString("P-1");
    r.mi_function = 0x8000;
    r.mi_time = 100;
    r.mb_flag = true;
    // Quotes, backslashes, control characters and non-ASCII text must reach the server intact.
    r.mstr_evidence = HString(u"eth0 \"A\\B\"\n\t\u00e9\u4e2d");
    r.mi_offline = 1;
    return {r};
  }

  corvane::AgentConfig config(const std::string& url) {
    corvane::AgentConfig c;
    c.server_url = url;
    c.server_timeout_ms = 500;
    c.user_name = "alice";
    c.sinks.journal = false;  // the machine's journal is not the test's
    return c;
  }

  std::string outbox_path() const { return std::string(dir) + "/outbox.db"; }

  std::string stored() {
    std::ifstream in(store);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  template <typename F>
  static bool until(int ms, F cond) {
    for (int i = 0; i < ms / 20; ++i) {
      if (cond()) return true;
      ::usleep(20000);
    }
    return cond();
  }

  static corvane::DestinationState server_state(corvane::AgentHost& host) {
    std::vector<corvane::DestinationState> d;
    if (!host.outbox() || !host.outbox()->destinations(d) || d.empty()) return {};
    return d.front();
  }
};

TEST_F(CoreTest, AcknowledgedReportIsTakenAndKeptInTheHistory) {
  std::string url = start_server(false);
  ASSERT_FALSE(url.empty());
  corvane::AlarmCenter alarms(60000);
  std::vector<std::string> log;
  corvane::AgentHost host(config(url), alarms, [&](const std::string& l) { log.push_back(l); },
                          [] { return std::int64_t{1767225600000}; });
  ASSERT_TRUE(host.open_history(std::string(dir) + "/reports.db"));
  ASSERT_TRUE(host.open_outbox(outbox_path()));
  host.start_delivery();
  int status = -1;
  host.triggers().line("[2][HTestOurJboss:211] http OK:http://198.18.3.3/eu/record.jsp?stragentid=a");
  EXPECT_EQ(host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status), 0);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(until(5000, [&] { return host.outbox()->count() == 0; })) << "the server never acknowledged";

  const std::string stored = this->stored();
  EXPECT_NE(stored.find("\"plug\": \"HostSecurity\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"pid\": \"P-1\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("eth0 \\\"A\\\\B\\\"\\n\\t\u00e9\u4e2d"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"user_name\": \"alice\""), std::string::npos) << stored;
  // What the host knows of itself, and when the server took the report.
  EXPECT_NE(stored.find("\"received_ms\": 1767225600000"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"host_name\": \"" + corvane::full_host_name() + "\""), std::string::npos) << stored;
  // What the detection reached, beside the plug-in's record; the incident's time and its wait.
  EXPECT_NE(stored.find("\"probe\": \"http\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"target\": \"http://198.18.3.3/eu/record.jsp?stragentid=a\""), std::string::npos) << stored;
  // Its record waited 100 s in the plug-in's own queue: it happened that long before.
  EXPECT_NE(stored.find("\"event_time\": \"" + corvane::rfc3339_time(1767225600000 - 100000) + "\""),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("\"wait_s\": "), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"agent_id\": \"" + corvane::default_agent_id() + "\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"server_received_ms\": "), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"report_id\": \""), std::string::npos) << stored;

  corvane::ReportHistory h;
  ASSERT_TRUE(h.open(std::string(dir) + "/reports.db"));
  std::vector<corvane::HistoryRow> rows;
  ASSERT_TRUE(h.list(rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].plug_name, "HostSecurity");
  EXPECT_EQ(rows[0].cata_name, "UnauthAccess");
  EXPECT_EQ(rows[0].delivered_ms, 1767225600000);
  EXPECT_NE(rows[0].json.find("\"function\":32768"), std::string::npos);
  host.stop_delivery();
}

// A destination that is up or down as the test says; down, it acknowledges nothing.
class SwitchedSink : public corvane::ReportSink {
 public:
  SwitchedSink(std::string name, std::shared_ptr<std::atomic<bool>> up) : m_name(std::move(name)), m_up(std::move(up)) {}
  std::string name() const override { return m_name; }
  size_t deliver(const std::vector<corvane::OutboxEntry>& batch, std::string* why) override {
    if (*m_up) return batch.size();
    *why = m_name + " is not running";
    return 0;
  }

 private:
  std::string m_name;
  std::shared_ptr<std::atomic<bool>> m_up;
};

// The history is what the management server took: an incident is there once the server
// has it, while the journal is still down; with no server among the destinations, once
// every destination has it.
struct HistoryCase {
  const char* name;
  bool with_server;
};
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }
class CoreHistory : public CoreTest, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(CoreHistory, ListsAnIncidentOnceTheRecordOfDeliveryHasIt) {
  const std::string url = start_server(false);
  ASSERT_FALSE(url.empty());
  corvane::AlarmCenter alarms(60000);
  corvane::AgentHost host(config(url), alarms, [](const std::string&) {}, [] { return std::int64_t{1767225600000}; });
  ASSERT_TRUE(host.open_history(std::string(dir) + "/reports.db"));
  auto journal_up = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<corvane::ReportSink>> sinks;
  if (GetParam().with_server) sinks.push_back(std::make_unique<corvane::ServerSink>(config(url)));
  else sinks.push_back(std::make_unique<SwitchedSink>("collector", std::make_shared<std::atomic<bool>>(true)));
  sinks.push_back(std::make_unique<SwitchedSink>("journal", journal_up));
  ASSERT_TRUE(host.open_outbox(outbox_path(), std::move(sinks)));
  host.start_delivery();
  int status = -1;
  host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
  ASSERT_EQ(status, 0);
  host.record_event("alarm", "alarm shown", {});
  corvane::ReportHistory h;
  ASSERT_TRUE(h.open(std::string(dir) + "/reports.db"));
  auto listed = [&] {
    std::vector<corvane::HistoryRow> rows;
    return h.list(rows) ? rows.size() : size_t{99};
  };
  auto journal = [&] {
    std::vector<corvane::DestinationState> d;
    host.outbox()->destinations(d);
    for (const auto& x : d)
      if (x.name == "journal") return x;
    return corvane::DestinationState{};
  };
  ASSERT_TRUE(until(5000, [&] { return journal().failures > 0 && host.outbox()->waiting("incident") == 1; }));
  if (GetParam().with_server) {
    ASSERT_TRUE(until(5000, [&] { return listed() == 1; })) << "the server has it, the history does not";
    EXPECT_NE(stored().find("\"pid\": \"P-1\""), std::string::npos);
  } else {
    ::usleep(200000);
    EXPECT_EQ(listed(), 0u) << "listed before every destination had it";
  }
  EXPECT_EQ(journal().pending, 2) << "the incident and the alarm";
  *journal_up = true;
  host.retry_now();
  ASSERT_TRUE(until(5000, [&] { return host.outbox()->count() == 0; }));
  host.stop_delivery();
  EXPECT_EQ(listed(), 1u) << "listed once, the alarm not at all";
}

INSTANTIATE_TEST_SUITE_P(Destinations, CoreHistory,
                         ::testing::Values(HistoryCase{"ServerAndJournal", true},
                                           HistoryCase{"CollectorAndJournal", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// [sinks.relp] removed and put back, at a restart or a reload, with incidents pending for
// each destination: every incident a destination took is in the history once, and those the
// removed collector never had are said to be let go.
struct ChangeCase {
  const char* name;
  bool with_server;
  bool reload;  // else a restart: a fresh host on the same outbox
  int more = 0;  // incidents beyond the two the collector lacks when it is taken out
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
class CoreDestinationChange : public CoreTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(CoreDestinationChange, NothingLeavesUnrecorded) {
  const ChangeCase& c = GetParam();
  const std::string url = c.with_server ? start_server(false) : "";
  if (c.with_server) {
    ASSERT_FALSE(url.empty());
  }
  auto journal_up = std::make_shared<std::atomic<bool>>(true);
  auto relp_up = std::make_shared<std::atomic<bool>>(false);
  auto sinks = [&](bool relp) {
    std::vector<std::unique_ptr<corvane::ReportSink>> v;
    if (c.with_server) v.push_back(std::make_unique<corvane::ServerSink>(config(url)));
    v.push_back(std::make_unique<SwitchedSink>("journal", journal_up));
    if (relp) v.push_back(std::make_unique<SwitchedSink>("relp", relp_up));
    return v;
  };
  std::vector<std::string> warned;
  std::mutex mu;
  corvane::AlarmCenter alarms(60000);
  auto make_host = [&] {
    auto h = std::make_unique<corvane::AgentHost>(
        config(url), alarms, [](const std::string&) {}, [] { return std::int64_t{1767225600000}; },
        [&](const std::string& l) {
          std::lock_guard<std::mutex> lk(mu);
          warned.push_back(l);
        });
    EXPECT_TRUE(h->open_history(std::string(dir) + "/reports.db"));
    return h;
  };
  auto host = make_host();
  ASSERT_TRUE(host->open_outbox(outbox_path(), sinks(true)));
  host->start_delivery();
  auto pending = [&](const std::string& name) {
    std::vector<corvane::DestinationState> d;
    host->outbox()->destinations(d);
    for (const auto& x : d)
      if (x.name == name) return x.pending;
    return std::int64_t{-1};
  };
  auto hand_over = [&] {
    int status = -1;
    host->report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
    ASSERT_EQ(status, 0);
  };
  // Two incidents (or more) the journal has and the collector not; one more neither has.
  const int lacked = 2 + c.more;
  for (int i = 0; i < lacked; ++i) hand_over();
  ASSERT_TRUE(until(5000, [&] { return pending("journal") == 0 && pending("relp") == lacked; }));
  *journal_up = false;
  hand_over();
  ASSERT_TRUE(until(5000, [&] { return pending("journal") == 1 && pending("relp") == lacked + 1; }));
  if (c.with_server) {
    ASSERT_TRUE(until(5000, [&] { return pending("server") == 0; }));
  }

  auto change = [&](bool relp) {
    if (c.reload) {
      std::string why;
      ASSERT_TRUE(host->change_destinations(sinks(relp), &why)) << why;
    } else {
      host.reset();
      host = make_host();
      ASSERT_TRUE(host->open_outbox(outbox_path(), sinks(relp)));
      host->start_delivery();
    }
  };
  change(false);
  EXPECT_EQ(host->outbox()->count(), 1) << "the one the journal still owes stays";
  change(true);
  EXPECT_EQ(pending("relp"), 1) << "the collector back gets what is still kept";
  *journal_up = true;
  *relp_up = true;
  host->retry_now();
  ASSERT_TRUE(until(5000, [&] { return host->outbox()->count() == 0; }));
  host->stop_delivery();

  corvane::ReportHistory h;
  ASSERT_TRUE(h.open(std::string(dir) + "/reports.db"));
  std::vector<corvane::HistoryRow> rows;
  ASSERT_TRUE(h.list(rows));
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(nlohmann::json::parse(r.json).value("report_id", ""));
  EXPECT_EQ(rows.size(), static_cast<size_t>(lacked + 1)) << "each incident once";
  EXPECT_EQ(ids.size(), static_cast<size_t>(lacked + 1));
  std::lock_guard<std::mutex> lk(mu);
  size_t let_go = 0, summed = 0;
  for (const auto& l : warned) {
    let_go += l.find("let go undelivered to relp (no longer configured)") != std::string::npos;
    summed += l.find(std::to_string(lacked - 10) + " more entries let go undelivered") != std::string::npos;
  }
  // Each said up to ten, the rest in one line.
  EXPECT_EQ(let_go, static_cast<size_t>(std::min(lacked, 10)));
  EXPECT_EQ(summed, lacked > 10 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Changes, CoreDestinationChange,
                         ::testing::Values(ChangeCase{"JournalAndCollectorRestart", false, false},
                                           ChangeCase{"JournalAndCollectorReload", false, true},
                                           ChangeCase{"ServerJournalAndCollectorRestart", true, false},
                                           ChangeCase{"ServerJournalAndCollectorReload", true, true},
                                           ChangeCase{"ManyLetGoSaidInFewLines", false, true, 11}),
                         [](const auto& info) { return std::string(info.param.name); });

class CoreRefusal : public CoreTest, public ::testing::WithParamInterface<const char*> {};

// The report is the outbox's: taken at once, kept pending with the server's error, and
// not in the history of delivered reports.
TEST_P(CoreRefusal, ReportIsTakenAndStaysPendingWithTheError) {
  std::string url = url_for(GetParam());
  ASSERT_FALSE(url.empty());
  corvane::AlarmCenter alarms(60000);
  std::vector<std::string> log, warned;
  corvane::AgentHost host(
      config(url), alarms, [&](const std::string& l) { log.push_back(l); }, [] { return std::int64_t{0}; },
      [&](const std::string& l) { warned.push_back(l); });
  ASSERT_TRUE(host.open_history(std::string(dir) + "/reports.db"));
  ASSERT_TRUE(host.open_outbox(outbox_path()));
  host.start_delivery();
  int status = -1;
  EXPECT_EQ(host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status), 0);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(until(5000, [&] { return server_state(host).failures > 0; }));
  host.stop_delivery();
  const corvane::DestinationState d = server_state(host);
  EXPECT_EQ(d.name, "server");
  EXPECT_EQ(d.pending, 1);
  EXPECT_FALSE(d.last_error.empty());
  // A failing destination is one warning, not one per attempt.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned.back().find("report destination server: not delivered"), std::string::npos) << warned.back();
  std::vector<corvane::HistoryRow> rows;
  corvane::ReportHistory h;
  ASSERT_TRUE(h.open(std::string(dir) + "/reports.db"));
  ASSERT_TRUE(h.list(rows));
  EXPECT_TRUE(rows.empty());
}

// refuse: the server answers 503; closed: nobody listens; silent: connected, never answers.
INSTANTIATE_TEST_SUITE_P(Servers, CoreRefusal, ::testing::Values("refuse", "closed", "silent"));

// Without any destination there is no outbox: the plug-in keeps its reports.
TEST_F(CoreTest, NoDestinationConfiguredRefusesEveryReport) {
  corvane::AlarmCenter alarms(60000);
  corvane::AgentHost host(config(""), alarms, [](const std::string&) {}, [] { return std::int64_t{0}; });
  std::string why;
  EXPECT_FALSE(host.open_outbox(outbox_path(), &why));
  EXPECT_NE(why.find("no report destination"), std::string::npos) << why;
  int status = -1;
  host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
  EXPECT_NE(status, 0);
}

// A full outbox refuses with a warning, so that the plug-in's queue holds the rest; none
// already taken is dropped.
TEST_F(CoreTest, FullOutboxRefusesAndKeepsWhatItHolds) {
  int port = 0;
  silent_fd = corvane_test::loopback_socket(false, port);
  corvane::AgentConfig c = config("http://127.0.0.1:" + std::to_string(port));
  c.sinks.outbox_max_entries = 2;
  corvane::AlarmCenter alarms(60000);
  std::vector<std::string> warned;
  corvane::AgentHost host(c, alarms, [](const std::string&) {}, [] { return std::int64_t{0}; },
                          [&](const std::string& l) { warned.push_back(l); });
  ASSERT_TRUE(host.open_outbox(outbox_path()));
  int status[3] = {-1, -1, -1};
  for (int& st : status) host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, st);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0);
  EXPECT_NE(status[2], 0);
  EXPECT_EQ(host.outbox()->count(), 2);
  ASSERT_FALSE(warned.empty());
  EXPECT_NE(warned.back().find("outbox is full"), std::string::npos) << warned.back();
}

// The plug-in offers a refused report again at each heartbeat: the full outbox is said once a
// spell, and its end with a notice; a new spell is said again.
TEST_F(CoreTest, AFullOutboxIsSaidOnceASpellAndItsEndNoticed) {
  corvane::AgentConfig c = config("");
  c.sinks.outbox_max_entries = 1;
  corvane::AlarmCenter alarms(60000);
  // The delivery thread logs too.
  std::mutex mu;
  std::vector<std::string> warned, logged;
  corvane::AgentHost host(
      c, alarms,
      [&](const std::string& l) {
        std::lock_guard<std::mutex> lk(mu);
        logged.push_back(l);
      },
      [] { return std::int64_t{0}; },
      [&](const std::string& l) {
        std::lock_guard<std::mutex> lk(mu);
        warned.push_back(l);
      });
  auto up = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<corvane::ReportSink>> sinks;
  sinks.push_back(std::make_unique<SwitchedSink>("collector", up));
  ASSERT_TRUE(host.open_outbox(outbox_path(), std::move(sinks)));
  host.start_delivery();
  auto offer = [&] {
    int st = -1;
    host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, st);
    return st;
  };
  auto said = [&mu](const std::vector<std::string>& lines, const std::string& what) {
    std::lock_guard<std::mutex> lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  ASSERT_EQ(offer(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_NE(offer(), 0);
  host.record_event("alarm", "alarm shown", {});  // an event refused is the same spell
  EXPECT_EQ(said(warned, "outbox is full"), 1) << "said at every offer";
  *up = true;
  host.retry_now();
  ASSERT_TRUE(until(5000, [&] { return host.outbox()->count() == 0; }));
  EXPECT_EQ(offer(), 0);
  EXPECT_EQ(said(logged, "outbox: taking entries again, after 6 failures"), 1);
  ASSERT_TRUE(until(5000, [&] { return host.outbox()->count() == 0; }));
  *up = false;
  EXPECT_EQ(offer(), 0);
  EXPECT_NE(offer(), 0);
  EXPECT_EQ(said(warned, "outbox is full"), 2) << "a new spell is said";
  host.stop_delivery();
}

// The plug-in hands reports over under its record lock, which the enforcement waits on: a
// server that takes 2.5 s per report must not make the handover wait.
TEST_F(CoreTest, SlowServerDoesNotHoldUpTheHandover) {
  std::string url = start_server(false, 2500);
  ASSERT_FALSE(url.empty());
  corvane::AgentConfig c = config(url);
  c.server_timeout_ms = 5000;
  corvane::AlarmCenter alarms(60000);
  corvane::AgentHost host(c, alarms, [](const std::string&) {}, [] { return std::int64_t{0}; });
  ASSERT_TRUE(host.open_outbox(outbox_path()));
  host.start_delivery();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    int status = -1;
    host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
    EXPECT_EQ(status, 0);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 2000) << "the handover waited on the server";
  EXPECT_TRUE(until(4000, [&] { return host.outbox()->count() <= 2; })) << "the first report was never delivered";
  host.stop_delivery();
}

TEST_F(CoreTest, OnlineOnlyWhileTheServerAnswers) {
  std::string url = start_server(false);
  ASSERT_FALSE(url.empty());
  EXPECT_TRUE(corvane::MgmtClient(url, 1000).online());
  server.stop();
  std::string why;
  EXPECT_FALSE(corvane::MgmtClient(url, 1000).online(&why));
  EXPECT_FALSE(why.empty());
  int port = 0;
  silent_fd = corvane_test::loopback_socket(true, port);
  EXPECT_FALSE(corvane::MgmtClient("http://127.0.0.1:" + std::to_string(port), 300).online());
}

// With a server that keeps connections, checks and deliveries take turns on one: no new
// connection (and over https no new handshake) every check.
TEST_F(CoreTest, TheClientKeepsItsConnectionWhereTheServerKeepsIt) {
  const std::string url = start_server(false);
  ASSERT_FALSE(url.empty());
  const corvane::MgmtClient client(url, 2000);
  const corvane::MgmtClient copy = client;  // copies share the connection
  std::string why;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.online(&why)) << why;
  EXPECT_TRUE(copy.post_report(R"({"report_id":"keep-1","records":[]})", &why)) << why;
  EXPECT_TRUE(copy.online(&why)) << why;
  // The look at the count is a connection of its own: two in all.
  const std::string stats = corvane_test::run_program({"/usr/bin/curl", "-s", url + "/stats"}).out;
  EXPECT_NE(stats.find("\"connections\": 2"), std::string::npos) << stats;
}

// The periodic check reports each change once: online while the server answers.
TEST_F(CoreTest, WatcherFollowsTheServerUpAndDown) {
  std::string url = start_server(false);
  ASSERT_FALSE(url.empty());
  corvane::MgmtClient client(url, 500);
  std::mutex mu;
  std::vector<bool> changes;
  corvane::OnlineWatcher w(client, 50, [&](bool up, const std::string&) {
    std::lock_guard<std::mutex> lk(mu);
    changes.push_back(up);
  });
  auto seen = [&](size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (changes.size() >= n) return true;
      }
      ::usleep(25000);
    }
    return false;
  };
  EXPECT_TRUE(w.check_now());
  w.start();
  ASSERT_TRUE(seen(1));
  server.stop();
  ASSERT_TRUE(seen(2));
  w.stop();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

}  // namespace

namespace {

struct EscapeCase {
  const char* name;
  std::string in, out;
};
// Cases show by name in test listings.
inline void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonText : public ::testing::TestWithParam<EscapeCase> {};

// Every text the plug-in hands over must become a JSON string the server can parse.
TEST_P(JsonText, IsEscapedAndValidUtf8) { EXPECT_EQ(corvane::json_escape(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonText,
    ::testing::Values(EscapeCase{"plain", "eth0 up", "eth0 up"},
                      EscapeCase{"quote_backslash", "a\"b\\c", "a\\\"b\\\\c"},
                      EscapeCase{"controls", std::string("\n\r\t\x01\x7f", 5), "\\n\\r\\t\\u0001\\u007f"},
                      EscapeCase{"nul", std::string("a\0b", 3), "a\\u0000b"},
                      EscapeCase{"utf8_kept", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
                      EscapeCase{"stray_byte", "a\xff" "b", "a\\ufffdb"},
                      EscapeCase{"truncated", "a\xe4\xb8", "a\\ufffd\\ufffd"},
                      EscapeCase{"overlong", "\xc0\xaf", "\\ufffd\\ufffd"},
                      EscapeCase{"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
                      EscapeCase{"beyond_unicode", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
