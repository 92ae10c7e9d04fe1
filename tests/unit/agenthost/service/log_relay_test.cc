// What reaches the agent's log from the plug-in's own log and from the tools' runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/agenthost/agent_os.h"
#include "runtime/agenthost/service/plugin_log_relay.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os_wrapper.h"

namespace {

using corvane::LogLevel;
using Said = std::vector<std::pair<LogLevel, std::string>>;

constexpr const char* kFull =
    "[1][HAuditReportMgr:198] HAuditReportMgr::write_arc failed, ret -4, cannot write /q.tmp: No space left on device";
constexpr const char* kTry = "[2][HAuditReportMgr:194] HAuditReportMgr::write_arc size 3";

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_queue = m_dir + "/his_una_outnet";
    std::ofstream(m_queue) << "old";
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  // The queue written again as the plug-in does: a new file renamed over the old one.
  void rewrite_queue() {
    std::ofstream(m_queue + ".tmp") << "new";
    std::rename((m_queue + ".tmp").c_str(), m_queue.c_str());
  }
  corvane::PluginLogRelay relay{[this](LogLevel l, const std::string& t) { said.emplace_back(l, t); },
                                "", [this] { return now; }};
  corvane::PluginLogRelay queue_relay() {
    return corvane::PluginLogRelay([this](LogLevel l, const std::string& t) { said.emplace_back(l, t); }, m_queue,
                                   [this] { return now; });
  }
  Said said;
  std::int64_t now = 1000000;
  std::string m_dir, m_queue;
};

TEST_F(Relay, ErrorLinesAreWarningsAndTheirRepeatsAreQuiet) {
  relay.line("[2][HPalProbe:40] ping OK: 198.18.1.1");
  relay.line("[3][HPalMain:12] heartbeat");
  EXPECT_TRUE(said.empty());
  relay.line("[1][HPalMonitor:77] cannot read the policy: bad text");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].first, LogLevel::warning);
  EXPECT_EQ(said[0].second, "plug-in error: cannot read the policy: bad text");
  // The same place again and again: quiet for a while, then said with the count.
  for (int i = 0; i < 5; ++i) relay.line("[1][HPalMonitor:77] cannot read the policy: bad text");
  relay.line("[1][HPalOther:5] another fault");
  ASSERT_EQ(said.size(), 2u);
  now += corvane::PluginLogRelay::kRepeatQuietMs;
  relay.line("[1][HPalMonitor:77] cannot read the policy: still bad");
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[2].second, "plug-in error: cannot read the policy: still bad (and 5 more like it before)");
}

TEST_F(Relay, AFullDiskIsOneWarningAndOneNoticeWhenTheQueueIsWrittenAgain) {
  auto r = queue_relay();
  for (int i = 0; i < 20; ++i) {
    r.line(kTry);
    r.line(kFull);
    r.line("[2][HPalProbe:40] ping OK: 198.18.1.1");
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].first, LogLevel::warning);
  EXPECT_NE(said[0].second.find("cannot be written"), std::string::npos) << said[0].second;
  EXPECT_NE(said[0].second.find("No space left on device"), std::string::npos) << said[0].second;
  rewrite_queue();
  r.line(kTry);  // the next attempt's line comes after the write that worked
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1].first, LogLevel::notice);
  EXPECT_NE(said[1].second.find("is written again (after 20 failed write(s))"), std::string::npos) << said[1].second;
  r.line(kTry);
  EXPECT_EQ(said.size(), 2u);
  // A second episode is told again.
  r.line(kFull);
  r.line(kFull);
  EXPECT_EQ(said.size(), 3u);
}

struct RunCase {
  const char* name;
  const char* cmd_line;
  pal::ProcessResult result;
  Said want;
};
inline void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

pal::ProcessResult ran(unsigned code, const char* output, pal::RunStatus st = pal::RunStatus::exited, int err = 0) {
  pal::ProcessResult r;
  r.status = st;
  r.error = err;
  r.exit_code = code;
  r.output = output;
  return r;
}

class ToolRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ToolRun, IsLoggedAsTheAdministratorNeedsIt) {
  const RunCase& c = GetParam();
  Said said;
  corvane::log_tool_run(c.cmd_line, c.result, [&](LogLevel l, const std::string& t) { said.emplace_back(l, t); });
  EXPECT_EQ(said, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolRun,
    ::testing::Values(
        RunCase{"disable", "Torvane.exe disable \"class=net\"", ran(0, "disabled eth0\n"),
                {{LogLevel::info, "Torvane: disabled eth0"}}},
        RunCase{"nothing_changed", "Torvane.exe disable \"class=net\"", ran(0, ""), {}},
        RunCase{"failed", "Torvane.exe disable \"class=net\"",
                ran(1, "disabled eth0\nTorvane: disable wlan0: Operation not permitted\n"),
                {{LogLevel::info, "Torvane: disabled eth0"},
                 {LogLevel::info, "Torvane: disable wlan0: Operation not permitted"},
                 {LogLevel::warning, "Torvane disable failed with exit code 1"}}},
        RunCase{"killed", "Torvane.exe enable \"class=net\"", ran(137, ""),
                {{LogLevel::warning, "Torvane enable failed with exit code 137"}}},
        RunCase{"not_started", "Torvane.exe enable \"class=net\"",
                ran(0, "", pal::RunStatus::failed_to_start, ENOENT),
                {{LogLevel::warning, "Torvane enable could not be started: No such file or directory"}}},
        RunCase{"timed_out", "Torvane.exe enable \"class=net\"", ran(0, "", pal::RunStatus::timed_out, ETIMEDOUT),
                {{LogLevel::warning, "Torvane enable did not end in time and was stopped"}}},
        // The downloader fails whenever the outside host is out of reach: no warning.
        RunCase{"downloader", "Fetchwell.exe -s http://198.18.0.9/", ran(7, "Fetchwell: (7) Couldn't connect\n"),
                {{LogLevel::debug, "Fetchwell: (7) Couldn't connect"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each tool run answers what the test set, whatever it asked for.
class ScriptedRuns : public pal::OsWrapper {
 public:
  explicit ScriptedRuns(pal::ProcessResult* next) : OsWrapper(pal::make_linux_os(pal::LinuxOsConfig{})), m_next(next) {}
  pal::ProcessResult run_process(const std::string&, const std::string&, std::uint32_t) override { return *m_next; }

 private:
  pal::ProcessResult* m_next;
};

// What the plug-in and the host learn of a device-tool run: a disable that took every link
// down without its record is a block in force for both, the host hearing why the record is
// missing; a disable that failed is a failure to both; any other run is handed on as it ended.
TEST(DisableRun, LinksDownWithoutTheirRecordAreABlockInForce) {
  struct Case {
    const char* name;
    const char* cmd_line;
    pal::ProcessResult result;
    unsigned plugin_exit;  // what the plug-in reads
    bool told;             // the host heard of the run
    std::string failure, unrecorded;
  };
  const char* disable = "Torvane.exe disable \"class=net\"";
  const Case cases[] = {
      {"worked", disable, ran(0, "disabled eth0\n"), 0, true, "", ""},
      {"unrecorded", disable, ran(3, "disabled eth0\nTorvane: /d/torvane-links.rec.new: File exists\n"), 0, true, "",
       "/d/torvane-links.rec.new: File exists"},
      {"unrecorded_unsaid", disable, ran(3, "disabled eth0\n"), 0, true, "", "Torvane disable exited with 3"},
      {"link_left_up", disable, ran(1, "Torvane: disable wlan0: Operation not permitted\n"), 1, true,
       "Torvane disable failed with exit code 1", ""},
      {"killed_at_3", disable, ran(3, "", pal::RunStatus::timed_out, ETIMEDOUT), 3, true,
       "Torvane disable did not end in time and was stopped", ""},
      {"enable", "Torvane.exe enable \"class=net\"", ran(3, ""), 3, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pal::ProcessResult next = c.result;
    corvane::AgentOs os(std::make_unique<ScriptedRuns>(&next));
    bool told = false;
    std::string failure, unrecorded;
    os.on_disable_run([&](const std::string& f, const std::string& u) {
      told = true;
      failure = f;
      unrecorded = u;
    });
    const pal::ProcessResult r = os.run_process(c.cmd_line, "/", pal::kDefaultRunTimeoutMs);
    EXPECT_EQ(r.exit_code, c.plugin_exit);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(unrecorded, c.unrecorded);
  }
}

}  // namespace
