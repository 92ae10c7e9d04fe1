// The core: a report counts as taken only when the management server acknowledged it;
// anything else is a refusal, so that the plug-in keeps the report queued.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/mgmt_client.h"
#include "runtime/agenthost/online_watcher.h"
#include "tests/unit/agent/child_process.h"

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
  std::string start_server(bool refuse) {
    std::vector<std::string> argv = {"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1",
                                     "--port", "0", "--store", store};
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
    return c;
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
  int status = -1;
  EXPECT_EQ(host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status), 0);
  EXPECT_EQ(status, 0);

  std::ifstream in(store);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stored = ss.str();
  EXPECT_NE(stored.find("\"plug\": \"HostSecurity\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"pid\": \"P-1\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("eth0 \\\"A\\\\B\\\"\\n\\t\u00e9\u4e2d"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"user_name\": \"alice\""), std::string::npos) << stored;
  // What the host knows of itself, and when the server took the report.
  EXPECT_NE(stored.find("\"received_ms\": 1767225600000"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"host_name\": \"" + corvane::host_name() + "\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"agent_id\": \"" + corvane::default_agent_id() + "\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"server_received_ms\": "), std::string::npos) << stored;

  corvane::ReportHistory h;
  ASSERT_TRUE(h.open(std::string(dir) + "/reports.db"));
  std::vector<corvane::HistoryRow> rows;
  ASSERT_TRUE(h.list(rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].plug_name, "HostSecurity");
  EXPECT_EQ(rows[0].cata_name, "UnauthAccess");
  EXPECT_EQ(rows[0].delivered_ms, 1767225600000);
  EXPECT_NE(rows[0].json.find("\"function\":32768"), std::string::npos);
}

class CoreRefusal : public CoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CoreRefusal, ReportIsRefusedAndNotKept) {
  std::string url = url_for(GetParam());
  ASSERT_FALSE(url.empty());
  corvane::AlarmCenter alarms(60000);
  std::vector<std::string> log, warned;
  corvane::AgentHost host(
      config(url), alarms, [&](const std::string& l) { log.push_back(l); }, [] { return std::int64_t{0}; },
      [&](const std::string& l) { warned.push_back(l); });
  ASSERT_TRUE(host.open_history(std::string(dir) + "/reports.db"));
  int status = -1;
  EXPECT_EQ(host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status), 0);
  EXPECT_NE(status, 0);
  // A refusal is a warning in the agent's log, not an information line.
  ASSERT_FALSE(warned.empty());
  EXPECT_NE(warned.back().find("not delivered"), std::string::npos);
  EXPECT_TRUE(log.empty());
  std::vector<corvane::HistoryRow> rows;
  corvane::ReportHistory h;
  ASSERT_TRUE(h.open(std::string(dir) + "/reports.db"));
  ASSERT_TRUE(h.list(rows));
  EXPECT_TRUE(rows.empty());
}

// refuse: the server answers 503; closed: nobody listens; silent: connected, never answers.
INSTANTIATE_TEST_SUITE_P(Servers, CoreRefusal, ::testing::Values("refuse", "closed", "silent"));

TEST_F(CoreTest, NoServerConfiguredRefusesEveryReport) {
  corvane::AlarmCenter alarms(60000);
  corvane::AgentHost host(config(""), alarms, [](const std::string&) {}, [] { return std::int64_t{0}; });
  int status = -1;
  host.report_to_core("HostSecurity", "UnauthAccess", one_report(), 0, status);
  EXPECT_NE(status, 0);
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
