// The agent's programs refuse what they do not understand before touching anything, and
// the agent never starts on a configuration it could not read whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/unit/root_tests.h"

namespace {

using corvane_test::run_program;

struct CliCase {
  const char* name;
  std::vector<std::string> argv;  // argv[0] is the program
  int exit_code;
  const char* says;
};
// Cases show by name in test listings.
inline void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, IsRefusedWithUsage) {
  const CliCase& c = GetParam();
  auto r = run_program(c.argv, 10000, true);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
  EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLine,
    ::testing::Values(
        CliCase{"agent_unknown_option", {CORVANE_AGENT, "--frobnicate"}, 2, "not expected: --frobnicate"},
        CliCase{"agent_unknown_command", {CORVANE_AGENT, "explode"}, 2, "not expected: explode"},
        CliCase{"agent_two_commands", {CORVANE_AGENT, "status", "run"}, 2, "not expected: run"},
        CliCase{"agent_option_without_value", {CORVANE_AGENT, "--config"}, 2, "--config"},
        CliCase{"agent_bad_since", {CORVANE_AGENT, "reports", "--since=yesterday"}, 2, "--since"},
        CliCase{"agent_test_timeout_zero", {CORVANE_AGENT, "test-incident", "--timeout", "0"}, 2, "--timeout"},
        CliCase{"reg_unknown_verb", {CORVANE_REG, "wipe", "SOFTWARE\\X"}, 2, "not expected"},
        CliCase{"reg_missing_name", {CORVANE_REG, "get", "SOFTWARE\\X"}, 2, "name is required"},
        CliCase{"reg_bad_key", {CORVANE_REG, "list", "SOFTWARE\\X\\"}, 2, "bad key path"},
        CliCase{"reg_unknown_option", {CORVANE_REG, "--all", "list", "SOFTWARE\\X"}, 2, "--all"},
        CliCase{"fetch_no_url", {CORVANE_FETCHWELL, "-f"}, 2, "no URL"},
        CliCase{"fetch_bad_retry", {CORVANE_FETCHWELL, "--retry", "x", "--url", "http://127.0.0.1:1/"}, 2,
                "--retry"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AgentConfigFile : ::testing::Test {
  char dir[64] = "/tmp/corvane-cli-XXXXXX";
  std::string path;
  void SetUp() override {
    CORVANE_NEED_ROOT("the agent runs as root only");
    ASSERT_NE(::mkdtemp(dir), nullptr);
    path = std::string(dir) + "/bad.toml";
  }
  void TearDown() override {
    std::remove(path.c_str());
    ::rmdir(dir);
  }
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
};

TEST_F(AgentConfigFile, BadFileStopsTheAgentWithFileLineAndReason) {
  // The plug-in named here must never be reached: the file is refused first.
  write("plugin = \"/nonexistent/lib.so\"\n[server]\nurl = \"gopher://x\"\n", 0600);
  for (const char* cmd : {"run", "status", "uninstall"}) {
    auto r = run_program({CORVANE_AGENT, "--config", path, cmd}, 10000, true);
    // status still answers (no agent runs: 3), and says what is wrong with the file.
    EXPECT_EQ(r.exit_code, std::string(cmd) == "status" ? 3 : 1) << cmd << ": " << r.out;
    EXPECT_NE(r.out.find(path + ":3: server.url must start with http:// or https://"), std::string::npos)
        << cmd << ": " << r.out;
  }
}

// The guide's example: the sample with a user name in the server's address.
TEST_F(AgentConfigFile, CheckRefusesAServerAddressTheClientCouldNotUse) {
  std::ifstream in(CORVANE_SAMPLE_CONFIG);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string url = "url = \"http://127.0.0.1:8080\"";
  ASSERT_NE(text.find(url), std::string::npos);
  text.replace(text.find(url), url.size(), "url = \"http://admin@mgmt.example:8080\"");
  write(text, 0600);
  auto r = run_program({CORVANE_AGENT, "check", path}, 10000, true);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find(path + ":8: server.url may not hold a user name or password\n"), std::string::npos) << r.out;
}

TEST_F(AgentConfigFile, FileThatOthersMayWriteIsRefused) {
  write("plugin = \"/nonexistent/lib.so\"\n", 0666);
  auto r = run_program({CORVANE_AGENT, "--config", path, "run"}, 10000, true);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("writable by root only"), std::string::npos) << r.out;
}

}  // namespace

namespace {

using corvane_test::slurp;
using corvane_test::wait_for;

// The agent with a stand-in plug-in and no management server: nothing leaves the machine.
TEST_F(AgentConfigFile, EditsThatDoNotParseLeaveThePolicyAndAreLogged) {
  const std::string d = dir;
  // The agent loads only a plug-in in root-only folders, whatever the build tree's modes.
  const std::string plugin = d + "/plugin.so";
  std::filesystem::copy_file(CORVANE_FULL_PLUGIN, plugin);
  auto config = [&](const std::string& policy_text) {
    return "plugin = \"" + plugin + "\"\nheartbeat_seconds = 1\n" +
           "[folders]\nexe_dir = \"" + d + "/agent\"\nwindows_dir = \"" + d + "/win\"\nlog_dir = \"" + d +
           "/log\"\ndata_dir = \"" + d + "/data\"\nregistry_path = \"" + d + "/reg/registry.db\"\n" +
           "[[policy]]\nid = \"P\"\nfunctions = [32768]\ntypes = [3]\nsettings = { 32768 = \"" + policy_text +
           "\" }\n";
  };
  write(config("net=internet,block=no,audit=no,pop=once"), 0600);
  const std::string log = d + "/log/corvane-agent.log";
  {
    corvane_test::Child agent;
    ASSERT_TRUE(agent.start({CORVANE_AGENT, "--config", path, "run"}));
    ASSERT_TRUE(wait_for(log, "started as \"F\" / \"F\"")) << slurp(log);

    // An edit with a syntax error on line 2 is refused with its place; nothing is taken.
    write("plugin = \"/x\"\nheartbeat_seconds = = 3\n", 0600);
    EXPECT_TRUE(wait_for(log, "policy file not taken, the policy in force stays: " + path + ":2: ")) << slurp(log);
    EXPECT_EQ(slurp(log).find("policy file re-read"), std::string::npos);

    write(config("net=othernet,block=ip,audit=no,pop=once"), 0600);
    EXPECT_TRUE(wait_for(log, "policy file re-read")) << slurp(log);
    agent.stop();
  }
  for (const char* sub : {"/agent", "/win", "/log", "/data", "/reg", "/plugin.so"}) std::filesystem::remove_all(d + sub);
}

}  // namespace
