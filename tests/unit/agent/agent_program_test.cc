// The agent program with a stand-in plug-in and no management server (nothing leaves the
// machine): help and version, one agent per store, what it refuses at start and on reload,
// check, status and its restart when the policy entry goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/HArchive.h"
#include "platform/HDataCenter.h"
#include "runtime/agenthost/delivery/history.h"
#include "runtime/agenthost/delivery/outbox.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os.h"
#include "tests/support/child_process.h"
#include "tests/support/json_schema.h"
#include "tests/unit/root_tests.h"

namespace {

using corvane_test::run_program;
using corvane_test::slurp;
using corvane_test::wait_for;

TEST(AgentHelp, GoesToStdoutWithExitZero) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{CORVANE_AGENT}, {CORVANE_AGENT, "--help"}, {CORVANE_AGENT, "status", "--help"},
        {CORVANE_REG, "--help"}, {CORVANE_FETCHWELL, "--help"}, {CORVANE_TORVANE, "--help"}}) {
    auto r = run_program(argv);  // stdout only
    EXPECT_EQ(r.exit_code, 0) << argv.back();
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << argv.back() << ": " << r.out;
  }
  // A bare agent only prints its help: it never starts enforcing a policy.
  EXPECT_NE(run_program({CORVANE_AGENT}).out.find("unblock"), std::string::npos);
  for (const char* prog : {CORVANE_AGENT, CORVANE_REG, CORVANE_FETCHWELL, CORVANE_TORVANE}) {
    auto r = run_program({prog, "--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(" " CORVANE_VERSION_TEXT), std::string::npos) << r.out;
  }
}

struct AgentProgram : ::testing::Test {
  char dir[64] = "/tmp/corvane-prog-XXXXXX";
  std::string d, config, plugin, log;
  void SetUp() override {
    CORVANE_NEED_ROOT("the agent runs as root only");
    ASSERT_NE(::mkdtemp(dir), nullptr);
    d = dir;
    config = d + "/etc/agent.toml";
    log = d + "/log/corvane-agent.log";
    std::filesystem::create_directories(d + "/etc");
    std::filesystem::create_directories(d + "/lib");
    ::chmod((d + "/etc").c_str(), 0700);
    ::chmod((d + "/lib").c_str(), 0755);
    plugin = d + "/lib/plugin.so";
    std::filesystem::copy_file(CORVANE_FULL_PLUGIN, plugin);
    ::chmod(plugin.c_str(), 0755);
  }
  void TearDown() override {
    if (!d.empty()) std::filesystem::remove_all(d);
  }
  std::string text(const std::string& policy, const std::string& plugin_path = "") {
    std::string t = "plugin = \"" + (plugin_path.empty() ? plugin : plugin_path) + "\"\nheartbeat_seconds = 1\n" +
                    "[folders]\nexe_dir = \"" + d + "/agent\"\nwindows_dir = \"" + d + "/win\"\nlog_dir = \"" +
                    d + "/log\"\ndata_dir = \"" + d + "/data\"\nregistry_path = \"" + d + "/reg/registry.db\"\n";
    if (!policy.empty())
      t += "[[policy]]\nid = \"P\"\nfunctions = [32768]\ntypes = [3]\nsettings = { 32768 = \"" + policy + "\" }\n";
    return t;
  }
  void write(const std::string& path, const std::string& t, mode_t mode = 0600) {
    std::ofstream(path) << t;
    ::chmod(path.c_str(), mode);
  }
  corvane_test::RunResult agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CORVANE_AGENT, "--config=" + config};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 15000, true);
  }
};

constexpr const char* kAudit = "net=othernet,block=no,audit=no,pop=once";

// A just-installed machine: the configuration and the plug-in, nothing yet in the agent's
// folders (no registry store, no outbox, no history). Every command --help lists, and
// corvane-reg's, works there, and those that only look make no file. Each runs in a network
// namespace of its own (unshare), so that nothing it does reaches this machine's links,
// firewall or the probe hosts.
TEST_F(AgentProgram, EveryCommandWorksOnAFreshInstallAndTheQueriesMakeNoFile) {
  const std::string unshare = "/usr/bin/unshare";
  if (::access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "needs unshare (util-linux): each command gets a network namespace";
  write(config, text("net=internet,block=no,audit=yes_try,pop=repeat"));  // the package's policy
  auto state = [this] {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d)) {
      const std::string p = e.path().string();
      if (p.rfind(d + "/etc", 0) != 0 && p.rfind(d + "/lib", 0) != 0) files.insert(p);
    }
    return files;
  };
  const std::string key = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
  struct Case {
    bool reg;                       // corvane-reg's, else corvane-agent's
    std::vector<std::string> args;  // after the program and --config
    int exit_code;
    std::string out;     // what it says, in part
    bool looks_only;     // makes no file
    const char* schema;  // the JSON it prints follows
  };
  const Case cases[] = {
      {false, {"--help"}, 0, "Subcommands:", true, nullptr},
      {false, {"status"}, 3, "\nagent: not running\n", true, nullptr},
      {false, {"status", "--json"}, 3, "\"running\": false", true, "status.schema.json"},
      {false, {"reports"}, 0, "\n0 report(s)\n", true, nullptr},
      {false, {"reports", "--json"}, 0, "[]\n", true, "reports.schema.json"},
      {false, {"reports", "--pending"}, 0, "\n0 pending\n", true, nullptr},
      {false, {"reports", "--pending", "--json"}, 0, "[]\n", true, "pending.schema.json"},
      {false, {"check"}, 0, "policy in force would be P ", true, nullptr},
      {false, {"reload"}, 1, "corvane-agent: no agent runs on ", true, nullptr},
      {false, {"checkin"}, 0, "no adapter block in force: nothing to check in\n", false, nullptr},
      {false, {"unblock"}, 0, "no block in force\n", false, nullptr},
      {false, {"uninstall"}, 0, "no block in force\n", false, nullptr},
      {false, {"test-incident"}, 1, "no agent runs (systemctl start corvane-agent): nothing to test\n", true, nullptr},
      {true, {"--help"}, 0, "Subcommands:", true, nullptr},
      {true, {"get", key, "snm_findnc"}, 1, "no value \"snm_findnc\"", true, nullptr},
      {true, {"list", key}, 0, "", true, nullptr},
      {true, {"set", key, "snm_local_me", "AA:BB:CC:DD:EE:01"}, 0, "snm_local_me set under", false, nullptr},
      {true, {"delete", key, "snm_findnc"}, 1, "no value \"snm_findnc\"", false, nullptr},
  };
  auto fresh = [this] {
    for (const char* sub : {"/agent", "/win", "/log", "/data", "/reg"}) std::filesystem::remove_all(d + sub);
  };
  std::set<std::string> covered[2];
  for (const Case& c : cases) {
    SCOPED_TRACE((c.reg ? "corvane-reg " : "corvane-agent ") + c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    fresh();
    const std::set<std::string> before = state();
    std::vector<std::string> argv = {unshare, "-n", "--", c.reg ? CORVANE_REG : CORVANE_AGENT, "--config=" + config};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run_program(argv, 15000, true);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.schema) {
      EXPECT_EQ(corvane_test::schema_faults(c.schema, r.out), "");
    }
    if (c.looks_only) {
      EXPECT_EQ(state(), before) << "a command that only looks made a file";
    }
    covered[c.reg].insert(c.args[0]);
  }
  // run: it starts, and stops on SIGTERM.
  fresh();
  corvane_test::Child agent;
  ASSERT_TRUE(agent.start({unshare, "-n", "--", CORVANE_AGENT, "--config", config, "run"}));
  EXPECT_TRUE(wait_for(log, "started as")) << slurp(log);
  agent.stop();
  EXPECT_TRUE(wait_for(log, "stopping on signal 15")) << slurp(log);
  covered[0].insert("run");
  // Every command --help lists has its case here.
  for (const bool reg : {false, true})
    for (const std::string& c : corvane_test::help_section(run_program({reg ? CORVANE_REG : CORVANE_AGENT, "--help"}).out,
                                                            "Subcommands"))
      EXPECT_EQ(covered[reg].count(c), 1u) << "no case for " << (reg ? "corvane-reg " : "corvane-agent ") << c;
}

TEST_F(AgentProgram, ASecondRunIsRefusedNamingTheHolder) {
  write(config, text(kAudit));
  corvane_test::Child first;
  ASSERT_TRUE(first.start({CORVANE_AGENT, "--config", config, "run"}));
  ASSERT_TRUE(wait_for(log, "started as")) << slurp(log);
  auto r = agent({"run"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("another agent runs on this store (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << r.out;
  // status sees the one that runs (exit 0), and then none (exit 3), as service managers read it.
  r = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(corvane_test::schema_faults("status.schema.json", r.out), "");
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["pid"], first.pid());
  EXPECT_EQ(j["protection"], "monitoring");
  EXPECT_EQ(j["policy"]["id"], "P");
  first.stop();
  r = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_EQ(corvane_test::schema_faults("status.schema.json", r.out), "");
  j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["running"], false);
  EXPECT_TRUE(j["pid"].is_null()) << r.out;  // the key stays, unknown
  EXPECT_EQ(run_program({CORVANE_AGENT, "--config", config, "status"}).exit_code, 3);
}

// A file refused on disk does not blind status: it tells the running agent's state, and
// what is wrong with the file.
TEST_F(AgentProgram, StatusTellsTheRunningAgentAndWhatIsWrongWithTheFile) {
  write(config, text(kAudit));
  corvane_test::Child a;
  ASSERT_TRUE(a.start({CORVANE_AGENT, "--config", config, "run"}));
  ASSERT_TRUE(wait_for(log, "started as")) << slurp(log);
  // An alarm and a notice in the alarm log, as the agent writes them.
  std::ofstream(d + "/log/alarms.log", std::ios::app)
      << "2026-12-25 09:30:00 ALARM kind=4 repop title=\"Outreach\" message=\"This computer reached the Internet.\"\n"
      << "2026-12-25 09:31:00 NOTICE kind=5 message=\"The network has been restored\"\n";
  const struct {
    const char* name;
    std::string text;
    std::string refused;
  } cases[] = {
      {"unknown key", text(kAudit) + "[sever]\nurl = \"http://127.0.0.1:1\"\n", config + ":14: unknown key \"sever\""},
      {"policy text rejected", text("net=internet,block=no,audit=no"), config + ":13: policy \"P\" would be rejected (-4)"},
  };
  for (const auto& c : cases) {
    write(config, c.text);
    ASSERT_TRUE(wait_for(log, "policy file not taken")) << slurp(log);
    auto r = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
    EXPECT_EQ(corvane_test::schema_faults("status.schema.json", r.out), "") << c.name;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["pid"], a.pid()) << c.name;
    EXPECT_EQ(j["policy"]["text"], kAudit) << c.name;
    EXPECT_EQ(j["plugin"], plugin) << c.name;
    EXPECT_NE(j["configuration"]["refused"].get<std::string>().find(c.refused), std::string::npos) << r.out;
    ASSERT_EQ(j["last_alarms"].size(), 2u) << r.out;
    EXPECT_EQ(j["last_alarms"][0]["type"], "alarm");
    EXPECT_EQ(j["last_alarms"][0]["title"], "Outreach");
    EXPECT_EQ(j["last_alarms"][0]["repop"], true);
    EXPECT_EQ(j["last_alarms"][1]["message"], "The network has been restored");
    EXPECT_TRUE(j["last_alarms"][1]["title"].is_null());
    r = run_program({CORVANE_AGENT, "--config", config, "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("agent: running, pid " + std::to_string(a.pid())), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  refused on disk: " + c.refused), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" lo up"), std::string::npos) << r.out;
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  }
  a.stop();
  // With no agent the file is all there is: still an answer, exit 3.
  auto r = run_program({CORVANE_AGENT, "--config", config, "status"});
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_NE(r.out.find("agent: not running"), std::string::npos) << r.out;
}

// The idle agent looks at the block marker when the registry changes, not every second: a
// marker another program sets is seen at once all the same.
TEST_F(AgentProgram, AMarkerSetByAnotherProgramIsSeenAtOnce) {
  write(config, text(kAudit));
  corvane_test::Child agent_run;
  ASSERT_TRUE(agent_run.start({CORVANE_AGENT, "--config", config, "run"}));
  ASSERT_TRUE(wait_for(log, "started as")) << slurp(log);
  auto r = run_program({CORVANE_REG, "--config", config, "set", "SOFTWARE\\PavonixAppSys\\CorvaneAgent",
                        "snm_findnc", "2026-01-01 00:00:00"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Well within the minute of the look the agent takes when nothing happens (a loaded test
  // machine has been seen to take seconds).
  EXPECT_TRUE(wait_for(log, "protection: holding an adapter block", 10000)) << slurp(log);
  agent_run.stop();
}

// What the agent refuses to start on: each with a message that says what to mend.
TEST_F(AgentProgram, UntrustedFilesAndRejectedPoliciesAreRefusedAtStart) {
  CORVANE_NEED_OTHER_USERS("gives the plug-in to another user");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"policy text rejected",
       [&] { write(config, text("net=internet,block=card,audit=no")); },
       config + ":13: policy \"P\" would be rejected (-4)"},
      {"plug-in of another user",
       [&] {
         write(config, text(kAudit));
         ASSERT_EQ(::chown(plugin.c_str(), 4242, 0), 0);
       },
       "plug-in refused: " + plugin + " must belong to root (it belongs to uid 4242)"},
      {"plug-in in a group-writable folder",
       [&] {
         write(config, text(kAudit));
         ASSERT_EQ(::chown(plugin.c_str(), 0, 0), 0);
         ::chmod((d + "/lib").c_str(), 0775);
       },
       "plug-in refused: folder " + d + "/lib must be writable by root only"},
      {"configuration writable by others",
       [&] {
         ::chmod((d + "/lib").c_str(), 0755);
         write(config, text(kAudit), 0606);
       },
       "configuration refused: " + config + " must be writable by root only"},
      {"log folder a link to a user's folder",
       [&] {
         write(config, text(kAudit));
         std::filesystem::create_directory(d + "/user");
         ASSERT_EQ(::chown((d + "/user").c_str(), 65534, 65534), 0);
         std::filesystem::remove_all(d + "/log");  // made by the earlier starts
         std::filesystem::create_directory_symlink(d + "/user", d + "/log");
       },
       "folder refused: " + d + "/log: is a symbolic link or not a folder"},
  };
  for (const Case& c : cases) {
    c.make();
    auto r = agent({"run"});
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << ": " << r.out;
    EXPECT_EQ(slurp(log).find("started as"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(d + "/user")) << "root made its files where the user pointed";
}

TEST_F(AgentProgram, ReloadsThatFailAChecksLeaveThePolicyInForce) {
  CORVANE_NEED_OTHER_USERS("gives the plug-in to another user");
  write(config, text(kAudit));
  corvane_test::Child a;
  ASSERT_TRUE(a.start({CORVANE_AGENT, "--config", config, "run"}));
  ASSERT_TRUE(wait_for(log, "started as")) << slurp(log);
  const std::string refused = "policy file not taken, the policy in force stays: ";
  // A rejected text, then a plug-in that another user may rewrite, then a file anyone may
  // write: none is handed to the plug-in.
  write(config, text("net=internet,block=ip,audit=no"));
  EXPECT_TRUE(wait_for(log, refused + config + ":13: policy \"P\" would be rejected (-4)")) << slurp(log);
  // What check refuses, the reload refuses: a text not read as meant, a file named that is not there.
  write(config, text("net=internet, block=ip, audit=no, pop=once"));
  EXPECT_TRUE(wait_for(log, refused + config + ":13: policy \"P\" would not be read as meant")) << slurp(log);
  write(config, text(kAudit) + "[sinks.relp]\nhost = \"198.18.0.5\"\ntls = true\nca_file = \"/nonexistent/ca.pem\"\n");
  EXPECT_TRUE(wait_for(log, refused + config + ":17: sinks.relp.ca_file /nonexistent/ca.pem: No such file")) << slurp(log);
  ASSERT_EQ(::chown(plugin.c_str(), 4242, 0), 0);
  write(config, text("net=internet,block=ip,audit=no,pop=once"));
  EXPECT_TRUE(wait_for(log, refused + config + ":1: plug-in refused: " + plugin + " must belong to root")) << slurp(log);
  ASSERT_EQ(::chown(plugin.c_str(), 0, 0), 0);
  write(config, text("net=internet,block=ip,audit=no,pop=once"), 0666);
  EXPECT_TRUE(wait_for(log, refused + config + " must be writable by root only")) << slurp(log);
  // A folder opened to others while the agent runs: the reload walks every folder again.
  ::chmod((d + "/data").c_str(), 0770);
  write(config, text("net=internet,block=ip,audit=no,pop=once"));
  EXPECT_TRUE(wait_for(log, refused + "folder refused: folder " + d + "/data must be writable by root only")) << slurp(log);
  EXPECT_EQ(slurp(log).find("policy file re-read"), std::string::npos) << slurp(log);

  // The folder stays open to others meanwhile: the reload that the mode change starts is
  // refused too, whenever it runs.
  ::chmod(config.c_str(), 0600);  // status refuses the file as the agent does
  auto r = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["policy"]["text"], kAudit);
  EXPECT_NE(j["last_refused_configuration"].get<std::string>().find("must be writable by root only"),
            std::string::npos);
  ::chmod((d + "/data").c_str(), 0700);

  // A value the plug-in takes silently is taken, and warned about in the log and status.
  write(config, text("net=othernet,block=blah,audit=no,pop=once"));
  EXPECT_TRUE(wait_for(log, "policy warning: " + config + ":13: policy \"P\": block=blah")) << slurp(log);
  r = run_program({CORVANE_AGENT, "--config", config, "status"});
  EXPECT_NE(r.out.find("  warning: " + config + ":13: policy \"P\": block=blah"), std::string::npos) << r.out;
}

// `reload` (the unit's ExecReload=) answers with the running agent's verdict: exit 1 with the
// reason when the edit is refused, so that `systemctl reload` fails; 0 when it is taken.
TEST_F(AgentProgram, ReloadWaitsForTheAgentsVerdict) {
  const std::string unit = slurp(CORVANE_UNIT_FILE);
  EXPECT_NE(unit.find("\nExecReload=/usr/sbin/corvane-agent --config /etc/corvane-agent/corvane-agent.toml reload\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("/bin/kill"), std::string::npos) << unit;

  write(config, text(kAudit));
  auto r = agent({"reload"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("corvane-agent: no agent runs on " + d + "/data"), std::string::npos) << r.out;

  corvane_test::Child a;
  ASSERT_TRUE(a.start({CORVANE_AGENT, "--config", config, "run"}));
  ASSERT_TRUE(wait_for(log, "started as")) << slurp(log);
  const struct {
    std::string text;
    int exit_code;
    std::string says;
  } cases[] = {
      {text("net=internet,block=ip,audit=no"), 1,
       "corvane-agent: configuration refused, the one in force stays: " + config + ":13: policy \"P\" would be rejected (-4)"},
      // A file TOML cannot read at all hides where the agent is: the command refuses what the agent would.
      {text(kAudit) + "[server\n", 1, "corvane-agent: configuration refused: " + config + ":14: a [table] name is not closed"},
      {text(kAudit) + "[server]\nurl = \"198.18.0.9\"\n", 1, "the one in force stays: " + config + ":15: server.url has no"},
      {text("net=othernet,block=card,audit=no,pop=once"), 0,
       "configuration taken by the agent (pid " + std::to_string(a.pid()) + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    write(config, c.text);
    r = agent({"reload"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  r = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["policy"]["text"], "net=othernet,block=card,audit=no,pop=once") << r.out;
}

// The plug-in file replaced the ways administrators and package managers do: a copy cut
// short renamed into place is refused at start with the reason (it would die of SIGBUS); a
// copy written in place with cp while the agent runs cannot touch the running code, and a
// reload says that the file on disk is not the one running.
TEST_F(AgentProgram, APlugInFileChangedOnDiskCannotCrashTheAgent) {
  write(config, text(kAudit));
  const std::string whole = slurp(plugin), cut = d + "/lib/plugin.so.part";
  write(cut, whole.substr(0, whole.size() / 2), 0755);
  ASSERT_EQ(::rename(cut.c_str(), plugin.c_str()), 0);
  auto r = agent({"run"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("plug-in " + plugin + " is cut short or damaged: its segment"), std::string::npos) << r.out;

  write(plugin, whole, 0755);
  corvane_test::Child a;
  ASSERT_TRUE(a.start({CORVANE_AGENT, "--config", config, "run"}));
  ASSERT_TRUE(wait_for(log, "started as")) << slurp(log);
  ASSERT_EQ(run_program({"/bin/cp", config, plugin}).exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two heartbeats into the plug-in
  ASSERT_EQ(::waitpid(a.pid(), nullptr, WNOHANG), 0) << "the agent died\n" << slurp(log);
  ASSERT_EQ(::kill(a.pid(), SIGHUP), 0);
  EXPECT_TRUE(wait_for(log, "the plug-in file " + plugin + " differs from the one running; it takes effect at the next start"))
      << slurp(log);
  EXPECT_EQ(::waitpid(a.pid(), nullptr, WNOHANG), 0) << slurp(log);
}

TEST_F(AgentProgram, RemovingThePolicyEntryRestartsTheAgentWithoutIt) {
  write(config, text(kAudit));
  corvane_test::Child a;
  ASSERT_TRUE(a.start({CORVANE_AGENT, "--config", config, "run"}));
  ASSERT_TRUE(wait_for(log, "started as")) << slurp(log);
  write(config, text(""));
  ASSERT_TRUE(wait_for(log, "restarting the agent: the policy entry was removed")) << slurp(log);
  // The same process (the lock and its pid kept) comes up again, now with no policy.
  auto starts = [&] {
    const std::string l = slurp(log);
    size_t n = 0;
    for (size_t p = l.find("started as"); p != std::string::npos; p = l.find("started as", p + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 160 && starts() < 2; ++i) ::usleep(50000);
  ASSERT_EQ(starts(), 2u) << slurp(log);
  auto r = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["pid"], a.pid());
  EXPECT_EQ(j["restarts"], 1);
  EXPECT_EQ(j["last_restart"], "the policy entry was removed");
  EXPECT_TRUE(j["policy"].is_null());
  EXPECT_EQ(j["protection"], "no policy in force");
}

TEST_F(AgentProgram, CheckSaysWhatTheAgentWouldDoAndFailsOnWhatItWouldRefuse) {
  struct Case {
    std::string policy;
    int exit_code;
    std::string says;
  } cases[] = {
      {"net=othernet,block=no,audit=yes_try,pop=once", 0, "policy in force would be P \"net=othernet,"},
      {"net=interent,block=ip,audit=yes,pop=once", 0, "warning: " + config + ":13: policy \"P\": net=interent"},
      {"net=internet,audit=no,pop=once", 1, config + ":13: policy \"P\" would be rejected (-2)"},
      // What the plug-in takes silently but does not do what it seems to: each a warning.
      {"net=define:198.18.0.1,net=define:198.18.0.2,block=card,audit=no,pop=once", 0,
       "net=define:198.18.0.1 is replaced by the later net=define: list: only 198.18.0.2 is watched"},
      {"net=define:999.1.1.1,block=card,audit=no,pop=once", 0, "define: host \"999.1.1.1\" is not an address"},
      {"net=define:999.1.1.1,block=card,audit=no,pop=once", 0, "no host of the net lists can be reached: the policy watches for nothing"},
      {"net=define:partner.example;198.18.0.9,block=ip,audit=no,pop=once", 0,
       "define: host \"partner.example\" is a name: under block=ip names are not looked up"},
      {"net=special:records.example:8443,block=ip,audit=no,pop=once", 0, "special: host \"records.example\" is a name"},
      {"net=othernet,block=no,audit=no,pop=once", 0, "block=no and audit=no: an outreach is neither blocked nor recorded"},
  };
  for (const Case& c : cases) {
    write(config, text(c.policy));
    auto r = run_program({CORVANE_AGENT, "check", config}, 10000, true);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // Under --strict a warning fails as a refusal does.
    const bool warned = r.out.find("warning: ") != std::string::npos;
    r = run_program({CORVANE_AGENT, "check", "--strict", config}, 10000, true);
    EXPECT_EQ(r.exit_code, c.exit_code || warned ? 1 : 0) << c.policy << ": " << r.out;
  }
  // Names under block=card are looked up as usual, and a text that asks for nothing odd is quiet.
  write(config, text("net=define:partner.example,block=card,audit=yes_try,pop=once"));
  auto quiet = run_program({CORVANE_AGENT, "check", "--strict", config}, 10000, true);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("warning"), std::string::npos) << quiet.out;
  // A language text that no alarm shows, with its line.
  write(config, text("net=othernet,block=card,audit=yes_try,pop=once") + "[language]\n800 = \"Outreach\"\n810 = \"x\"\n");
  quiet = run_program({CORVANE_AGENT, "check", config}, 10000, true);
  EXPECT_NE(quiet.out.find("warning: " + config + ":16: language text 810 is not used"), std::string::npos) << quiet.out;
  // The journal asked for where journald does not run: every entry would wait for it.
  write(config, text("net=othernet,block=card,audit=yes_try,pop=once") + "[sinks]\njournal = true\n");
  quiet = run_program({CORVANE_AGENT, "check", config}, 10000, true);
  EXPECT_EQ(quiet.out.find(": [sinks] journal = true, but journald is not running here") != std::string::npos,
            ::access("/run/systemd/journal/socket", F_OK) != 0)
      << quiet.out;
  write(config, "heartbeat_seconds = = 1\n");
  auto r = run_program({CORVANE_AGENT, "--config", config, "check"}, 10000, true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(config + ":1: "), std::string::npos) << r.out;
}

// check refuses what a start refuses, for the reason the start gives first (the folders
// before the plug-in: a start holds its folders first), and takes the folders a start would
// make, making none of them itself.
TEST_F(AgentProgram, CheckRefusesWhatAStartRefusesWithTheStartsReason) {
  const std::string with_data = "data_dir = \"" + d + "/data\"";
  auto data_at = [&](std::string t, const std::string& folder) {
    return t.replace(t.find(with_data), with_data.size(), "data_dir = \"" + folder + "\"");
  };
  const struct Case {
    const char* name;
    std::string text;
    std::function<void()> before;
    std::string says;  // by both; "" taken
  } cases[] = {
      {"a folder above the data folder missing", data_at(text(kAudit), d + "/deep/data"), [] {},
       "folder refused: " + d + "/deep: No such file or directory"},
      {"the data folder open to all and the plug-in missing", text(kAudit, d + "/lib/none.so"),
       [&] {
         std::filesystem::create_directories(d + "/data");
         ::chmod((d + "/data").c_str(), 0777);
       },
       "folder refused: folder " + d + "/data must be writable by root only (mode 0777)"},
      {"the data folder to be made in a sticky folder", data_at(text(kAudit), d + "/shared/data"),
       [&] {
         std::filesystem::create_directories(d + "/shared");
         ::chmod((d + "/shared").c_str(), 01777);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* sub : {"/agent", "/win", "/log", "/data", "/reg", "/shared"}) std::filesystem::remove_all(d + sub);
    c.before();
    write(config, c.text);
    const auto checked = run_program({CORVANE_AGENT, "check", config}, 10000, true);
    EXPECT_EQ(checked.exit_code, c.says.empty() ? 0 : 1) << checked.out;
    if (c.says.empty()) {
      EXPECT_FALSE(std::filesystem::exists(d + "/shared/data")) << "check made a folder";
      continue;
    }
    EXPECT_NE(checked.out.find(c.says + "\n"), std::string::npos) << checked.out;
    const auto started = agent({"run"});
    EXPECT_EQ(started.exit_code, 1) << started.out;
    EXPECT_NE(started.out.find(c.says + "\n"), std::string::npos) << started.out;
  }
}

// The mistakes administrators make, each as check answers it: the file and line, what is
// wrong and what to write instead. The fixture's file has its policy text on line 13; what
// a case adds starts on line 14.
TEST_F(AgentProgram, CheckNamesEachMistakeWithItsLineAndWhatToWrite) {
  const std::string ok = "net=othernet,block=card,audit=yes_try,pop=once";
  const std::string relp = "[sinks.relp]\nhost = \"198.18.0.5\"\ntls = true\nca_file = \"" + d + "/etc/ca.pem\"\n";
  const struct Case {
    const char* name;
    std::string text;
    int exit_code;
    std::string says;
    std::function<void()> before = [] {};
  } cases[] = {
      {"ca_file_missing", text(ok) + relp, 1,
       config + ":17: sinks.relp.ca_file " + d + "/etc/ca.pem: No such file or directory; give the path of the collector's CA"},
      {"key_file_missing",
       text(ok) + relp + "cert_file = \"" + d + "/etc/ca.pem\"\nkey_file = \"" + d + "/etc/key.pem\"\n", 1,
       config + ":19: sinks.relp.key_file " + d + "/etc/key.pem: No such file or directory; give the path of the key",
       [&] { write(d + "/etc/ca.pem", "-----BEGIN CERTIFICATE-----\n"); }},
      {"spaces_after_commas", text("net=internet, block=ip, audit=yes_try, pop=once"), 1,
       config + ":13: policy \"P\" would not be read as meant: the text has spaces around ',', '=' or ';'; "
                "did you mean \"net=internet,block=ip,audit=yes_try,pop=once\"?"},
      {"spaces_around_equals", text("net = othernet,block=card,audit=no,pop=once"), 1,
       config + ":13: policy \"P\" would be rejected (-1): the policy text has no net= setting; the text has spaces "
                "around ',', '=' or ';'; did you mean \"net=othernet,block=card,audit=no,pop=once\"?"},
      {"spaces_in_a_list", text("net=define:198.18.0.1; 198.18.0.2,block=card,audit=no,pop=once"), 1,
       "did you mean \"net=define:198.18.0.1;198.18.0.2,block=card,audit=no,pop=once\"?"},
      {"upper_case_keys", text("NET=internet,BLOCK=ip,AUDIT=yes_try,POP=once"), 1,
       config + ":13: policy \"P\" would be rejected (-1): the policy text has no net= setting; the text has "
                "upper-case letters in its keys or words; did you mean \"net=internet,block=ip,audit=yes_try,pop=once\"?"},
      {"upper_case_word", text("net=internet,block=IP,audit=no,pop=once"), 1,
       "upper-case letters in its keys or words; did you mean \"net=internet,block=ip,audit=no,pop=once\"?"},
      {"commas_between_hosts", text("net=define:198.18.0.1,198.18.0.2,block=ip,audit=no,pop=once"), 1,
       config + ":13: policy \"P\" would be rejected (-5): the piece \"198.18.0.2\" is not one key=value; the text "
                "has ',' between the hosts of a list (they are separated by ';'); did you mean "
                "\"net=define:198.18.0.1;198.18.0.2,block=ip,audit=no,pop=once\"?"},
      {"url_without_scheme", text(ok) + "[server]\nurl = \"198.18.1.2:8080\"\n", 1,
       config + ":15: server.url has no https:// or http:// in front: write \"https://198.18.1.2:8080\""},
      {"unclosed_quote", text(ok) + "[server]\nurl = \"http://198.18.1.2:8080\n", 1,
       config + ":15: a quoted text is not closed on its line: end it with the same quote"},
      {"unquoted_text", text(ok) + "[server]\nurl = http://198.18.1.2:8080\n", 1,
       config + ":15: the value is no \"text\", number, true or false: put text in double quotes"},
      {"unclosed_table", text(ok) + "[server\n", 1, config + ":14: a [table] name is not closed: end it with ]"},
      {"backslash_in_text", text(ok) + "[identity]\nagent_title = \"C:\\desk\"\n", 1,
       config + ":15: a '\\' in a \"...\" text starts an escape: write \\\\ for a backslash"},
      {"plugin_missing", text(ok, d + "/lib/none.so"), 1, config + ":1: plug-in refused: " + d + "/lib/none.so"},
      {"plugin_not_a_library", text(ok, d + "/lib/notes.so"), 1, config + ":1: plug-in " + d + "/lib/notes.so",
       [&] { write(d + "/lib/notes.so", "not a library\n", 0755); }},
      {"plain_http", text(ok) + "[server]\nurl = \"http://198.18.0.9:8080\"\n", 0,
       "warning: " + config + ":15: server.url http://198.18.0.9:8080 is plain http to 198.18.0.9"},
      {"folder_open_to_all", text(ok), 1, "folder refused: folder " + d + "/data must be writable by root only (mode 0777)",
       [&] {
         std::filesystem::create_directories(d + "/data");
         ::chmod((d + "/data").c_str(), 0777);
       }},
      {"tool_of_another_user", text(ok), 0,
       "warning: " + config + ":4: the plug-in's tool Torvane would not be run: " + d + "/agent/Torvane must belong to root",
       [&] {
         std::filesystem::create_directories(d + "/agent");
         ::chmod((d + "/agent").c_str(), 0700);
         write(d + "/agent/Torvane", "#!/bin/sh\n", 0755);
         ASSERT_EQ(::chown((d + "/agent/Torvane").c_str(), 4242, 0), 0);
       }},
      // Those answered well before, one of each kind.
      {"unknown_key", text(ok) + "[server]\nurl = \"https://198.18.0.9\"\nport = 443\n", 1,
       config + ":16: unknown key \"port\" in [server]"},
      {"set_twice", text(ok) + "[alarms]\nrepop_seconds = 2\nrepop_seconds = 3\n", 1,
       config + ":16: \"repop_seconds\" is set twice: keep one"},
      {"table_twice", text(ok) + "[alarms]\n[alarms]\n", 1, config + ":15: the table [alarms] is written twice"},
      {"wrong_type", text(ok) + "[server]\ntimeout_ms = \"3000\"\n", 1, config + ":15: server.timeout_ms must be an integer"},
      {"out_of_range", text(ok) + "[alarms]\nrepop_seconds = 0\n", 1, config + ":15: alarms.repop_seconds must be between 1"},
      {"relative_folder", text(ok) + "[history]\nmax_count = 10\n[sinks.relp]\nhost = \"c\"\ntls = true\nca_file = \"ca.pem\"\n",
       1, config + ":19: sinks.relp.ca_file must be an absolute path"},
      {"url_with_password", text(ok) + "[server]\nurl = \"https://admin:pw@198.18.0.9\"\n", 1,
       config + ":15: server.url may not hold a user name or password"},
      {"url_one_slash", text(ok) + "[server]\nurl = \"https:/198.18.0.9\"\n", 1,
       config + ":15: server.url has 1 slash after \"https:\": write https://host:port/path"},
      {"proxy_without_port", text(ok) + "[server]\nproxy = \"http://198.18.0.7\"\n", 1,
       config + ":15: server.proxy needs its port"},
      {"policy_rejected", text("net=internet,audit=no,pop=once"), 1, config + ":13: policy \"P\" would be rejected (-2)"},
      {"unknown_value", text("net=othernet,block=blah,audit=no,pop=once"), 0,
       "warning: " + config + ":13: policy \"P\": block=blah is not a known value (card, ip, no)"},
      {"host_not_an_address", text("net=define:999.1.1.1,block=card,audit=no,pop=once"), 0,
       "define: host \"999.1.1.1\" is not an address"},
      {"language_unused", text(ok) + "[language]\n810 = \"x\"\n", 0, "warning: " + config + ":15: language text 810 is not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(d + "/agent");
    std::filesystem::remove_all(d + "/data");
    c.before();
    write(config, c.text);
    auto r = run_program({CORVANE_AGENT, "check", config}, 10000, true);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// Drop-ins beside the file: check names the file each setting came from, refuses a drop-in
// as it refuses the file (its mode, its faults with its own line), and the running agent
// takes an edit of one as an edit of the file.
TEST_F(AgentProgram, DropInsAreTakenInOrderAndShownWithTheirOrigin) {
  const std::string dropins = d + "/etc/conf.d";
  std::filesystem::create_directories(dropins);
  ::chmod(dropins.c_str(), 0755);
  write(config, text(kAudit));
  write(dropins + "/10-server.toml", "[server]\nurl = \"https://198.18.0.9\"\n");
  write(dropins + "/20-server.toml", "\n[server]\ntimeout_ms = 2000\n");
  write(dropins + "/notes.txt", "not read\n");
  auto r = run_program({CORVANE_AGENT, "check", "--show-origin", config}, 10000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(dropins + "/10-server.toml:2: server.url = \"https://198.18.0.9\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(dropins + "/20-server.toml:3: server.timeout_ms = 2000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(config + ":1: plugin = \"" + plugin + "\"\n"), std::string::npos) << r.out;

  write(dropins + "/20-server.toml", "[server]\ntimeout_ms = 2000\n", 0666);
  r = run_program({CORVANE_AGENT, "check", config}, 10000, true);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find(dropins + "/20-server.toml must be writable by root only"), std::string::npos) << r.out;
  ::chmod((dropins + "/20-server.toml").c_str(), 0600);

  corvane_test::Child a;
  ASSERT_TRUE(a.start({CORVANE_AGENT, "--config", config, "run"}));
  ASSERT_TRUE(wait_for(log, "started as")) << slurp(log);
  write(dropins + "/30-policy.toml", "[[policy]]\nid = \"D\"\nfunctions = [32768]\ntypes = [3]\n"
                                     "settings = { 32768 = \"net=othernet,block=card,audit=no\" }\n");
  EXPECT_TRUE(wait_for(log, "policy file not taken, the policy in force stays: " + dropins +
                                "/30-policy.toml:5: policy \"D\" would be rejected (-4)"))
      << slurp(log);
  write(dropins + "/30-policy.toml", "[[policy]]\nid = \"D\"\nfunctions = [32768]\ntypes = [3]\n"
                                     "settings = { 32768 = \"net=othernet,block=card,audit=no,pop=once\" }\n");
  EXPECT_TRUE(wait_for(log, "policy file re-read")) << slurp(log);
  r = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["policy"]["id"], "D") << r.out;
}

// The guide's drop-in example, run as written on a copy of the shipped file (its folder in
// place of /etc/corvane-agent, as another user: the packaged plug-in is not there).
TEST_F(AgentProgram, TheGuidesDropInExampleSaysWhatCheckSays) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const std::string guide = slurp(CORVANE_DOCS_DIR "/admin-guide.md");
  const std::string etc = "/etc/corvane-agent";
  const auto at = guide.find("    # printf '[server]");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> lines;
  {
    std::istringstream in(guide.substr(at));
    for (std::string l; std::getline(in, l) && l.rfind("    ", 0) == 0;) lines.push_back(l.substr(4));
  }
  ASSERT_EQ(lines.size(), 5u);
  auto here = [&](std::string l) {
    for (std::size_t p = 0; (p = l.find(etc, p)) != std::string::npos; p += d.size() + 4) l.replace(p, etc.size(), d + "/etc");
    return l;
  };
  ::chmod(dir, 0755);
  ::chmod((d + "/etc").c_str(), 0755);
  std::filesystem::copy_file(CORVANE_SAMPLE_CONFIG, d + "/etc/corvane-agent.toml");
  ::chmod((d + "/etc/corvane-agent.toml").c_str(), 0644);
  std::filesystem::create_directories(d + "/etc/conf.d");
  ASSERT_EQ(run_program({"/bin/sh", "-c", here(lines[0].substr(2))}).exit_code, 0);
  const std::string check = lines[1].substr(2);
  ASSERT_EQ(check.rfind("corvane-agent check ", 0), 0u) << check;
  auto r = run_program({"/bin/sh", "-c",
                        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " CORVANE_AGENT " --config " + d +
                            "/etc/corvane-agent.toml" + check.substr(13)});
  std::string want;
  for (std::size_t i = 2; i < lines.size(); ++i) want += here(lines[i]) + "\n";
  EXPECT_EQ(r.out, want);
}

// What is given as the file must be one: a FIFO or a device is refused at once, by root and
// by a user alike, instead of holding `check` on its open.
TEST_F(AgentProgram, CheckRefusesAFifoOrDeviceWithoutBlocking) {
  CORVANE_NEED_OTHER_USERS("runs check as another user");
  ::chmod(dir, 0755);
  ::chmod((d + "/etc").c_str(), 0755);
  const std::string fifo = d + "/etc/fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& file : {fifo, std::string("/dev/zero")}) {
    for (bool user : {false, true}) {
      std::vector<std::string> argv = user ? as_user : std::vector<std::string>{};
      argv.insert(argv.end(), {CORVANE_AGENT, "check", file});
      const auto t0 = std::chrono::steady_clock::now();
      auto r = run_program(argv, 5000, true);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << file;
      EXPECT_EQ(r.exit_code, 1) << file << (user ? " as a user" : " as root") << ": " << r.out;
      EXPECT_NE(r.out.find("is not a regular file"), std::string::npos) << r.out;
    }
  }
}

// check --plugin loads the library as run would: a file that is no library, or one that
// lacks an export, fails check rather than the start. The message names the library only.
TEST_F(AgentProgram, CheckPluginLoadsTheLibraryAsRunWould) {
  write(config, text("net=othernet,block=card,audit=yes_try,pop=once"));
  const std::string not_lib = d + "/lib/notes.so", partial = d + "/lib/partial.so";
  write(not_lib, "not a library\n", 0644);
  std::filesystem::copy_file(CORVANE_PARTIAL_PLUGIN, partial);
  ::chmod(partial.c_str(), 0755);
  const struct {
    std::string lib;
    int exit_code;
    std::string says;
  } cases[] = {
      {plugin, 0, "plug-in " + plugin + " loads"},
      {not_lib, 1, "corvane-agent: plug-in " + not_lib},
      {partial, 1, "lacks the export(s) vtplUninstall"},
      {d + "/lib/none.so", 1, "plug-in refused: " + d + "/lib/none.so"},
  };
  for (const auto& c : cases) {
    for (const auto& argv : {std::vector<std::string>{CORVANE_AGENT, "check", "--plugin", c.lib, config},
                             std::vector<std::string>{CORVANE_AGENT, "--plugin=" + c.lib, "check", config}}) {
      auto r = run_program(argv, 10000, true);
      EXPECT_EQ(r.exit_code, c.exit_code) << c.lib << ": " << r.out;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      if (c.exit_code) {
        EXPECT_EQ(r.out.find(config), std::string::npos) << "names the configuration: " << r.out;
      }
    }
  }
}

TEST_F(AgentProgram, CheckWarnsOfAPlainHttpServerOffThisMachine) {
  for (const char* url : {"http://198.18.0.9:8080", "https://198.18.0.9", "http://127.0.0.1:8080"}) {
    write(config, text(kAudit) + "[server]\nurl = \"" + url + "\"\n");
    auto r = run_program({CORVANE_AGENT, "check", config}, 10000, true);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const bool warned =
        r.out.find("warning: " + config + ":15: server.url " + std::string(url) + " is plain http") != std::string::npos;
    EXPECT_EQ(warned, std::string(url) == "http://198.18.0.9:8080") << url << ": " << r.out;
  }
}

// Run as another user, check reads any file it can: a fault names the file once, without
// a line it does not have.
TEST_F(AgentProgram, CheckAsAnotherUserNamesTheFileOnce) {
  CORVANE_NEED_OTHER_USERS("runs check as another user");
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const std::string missing = d + "/nothing.toml";
  auto r = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CORVANE_AGENT,
                        "check", missing},
                       10000, true);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, missing + ": cannot open: " + std::strerror(EACCES) + "\n");
  // A library given on the command line is loaded for anyone who asks.
  ::chmod(dir, 0755);
  ::chmod((d + "/etc").c_str(), 0755);
  write(config, text(kAudit), 0644);
  r = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CORVANE_AGENT, "check",
                   "--plugin", plugin, config},
                  10000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("plug-in " + plugin + " loads\n"), std::string::npos) << r.out;
}

TEST_F(AgentProgram, ReportsAreListedAsATableOrJsonSinceAGivenTime) {
  write(config, text(kAudit));
  std::filesystem::create_directories(d + "/data");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  {
    corvane::ReportHistory h;
    ASSERT_TRUE(h.open(d + "/data/reports.db"));
    auto body = [](const char* pid, std::int64_t at) {
      return nlohmann::json{{"received_ms", at},
                            {"trigger", {{"probe", "ping"}, {"target", "198.18.7.7"}, {"gateway", ""}, {"seen", "2026-12-25T07:40:02.000+00:00"}}},
                            {"records", {{{"pid", pid}, {"evidence", "eth0 198.18.0.9\nwlan0"}}}}}
          .dump();
    };
    ASSERT_TRUE(h.add(now - 10 * 86400000LL, "HostSecurity", "UnauthAccess", body("old", now - 10 * 86400000LL)));
    ASSERT_TRUE(h.add(now - 60000, "HostSecurity", "UnauthAccess", body("new", now - 60000)));
  }
  auto r = run_program({CORVANE_AGENT, "--config=" + config, "reports", "--json", "--since=1d"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << r.out;
  ASSERT_EQ(j.size(), 1u) << r.out;
  EXPECT_EQ(corvane_test::schema_faults("reports.schema.json", r.out), "");
  EXPECT_EQ(j[0]["policy"], "new");
  EXPECT_EQ(j[0]["kind"], "HostSecurity/UnauthAccess");
  EXPECT_GE(j[0]["age_s"].get<int>(), 60);
  EXPECT_EQ(j[0]["trigger"]["target"], "198.18.7.7");
  EXPECT_EQ(j[0]["event_time"], j[0]["received"]);

  r = run_program({CORVANE_AGENT, "--config", config, "reports"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("EVENT TIME", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("old "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ping 198.18.7.7  "), std::string::npos) << r.out;
  // The guide shows the same head of the table.
  EXPECT_NE(slurp(CORVANE_DOCS_DIR "/admin-guide.md").find("    " + r.out.substr(0, r.out.find('\n') + 1)),
            std::string::npos);
  EXPECT_NE(r.out.find("eth0 198.18.0.9"), std::string::npos) << r.out;  // one line per report
  EXPECT_NE(r.out.find("2 report(s)"), std::string::npos) << r.out;
}

// What the outbox holds and each destination's state, as status and reports --pending show it.
TEST_F(AgentProgram, PendingReportsAndDestinationsAreShown) {
  write(config, text(kAudit));
  std::filesystem::create_directories(d + "/data");
  {
    corvane::Outbox box;
    ASSERT_TRUE(box.open(d + "/data/outbox.db", {"journal", "server"}, {}));
    corvane::OutboxEntry inc;
    inc.kind = "incident";
    inc.plug = "HostSecurity";
    inc.cata = "UnauthAccess";
    inc.body = nlohmann::json{{"records", {{{"pid", "P"}, {"evidence", "eth0 up"}}}}}.dump();
    corvane::OutboxEntry ev;
    ev.kind = "checkin";
    ev.body = R"({"message":"an administrator checked in"})";
    ASSERT_TRUE(box.add(inc));
    ASSERT_TRUE(box.add(ev));
    ASSERT_TRUE(box.acknowledge("journal", inc.seq));
    ASSERT_TRUE(box.failed("server", 1767225600000, "connection refused"));
  }
  auto r = run_program({CORVANE_AGENT, "--config", config, "reports", "--pending"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("RECEIVED", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("incident"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("journal,server"), std::string::npos) << "the event waits for both: " << r.out;
  EXPECT_NE(r.out.find("2 pending"), std::string::npos) << r.out;
  r = run_program({CORVANE_AGENT, "--config", config, "reports", "--pending", "--json"});
  EXPECT_EQ(corvane_test::schema_faults("pending.schema.json", r.out), "");
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array() && j.size() == 2) << r.out;
  EXPECT_EQ(j[0]["waiting_for"], nlohmann::json::array({"server"}));
  EXPECT_EQ(j[0]["id"].get<std::string>().size(), 32u);

  r = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  EXPECT_EQ(corvane_test::schema_faults("status.schema.json", r.out), "");
  j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  ASSERT_EQ(j["report_destinations"].size(), 2u) << r.out;
  EXPECT_TRUE(j["report_destinations"][1]["last_error_at"].get<std::string>().rfind("2026-01-01T", 0) == 0 ||
              j["report_destinations"][1]["last_error_at"].get<std::string>().rfind("2025-12-31T", 0) == 0)
      << r.out;
  EXPECT_EQ(j["report_destinations"][0]["name"], "journal");
  EXPECT_EQ(j["report_destinations"][0]["pending"], 1);
  EXPECT_TRUE(j["report_destinations"][0]["last_error"].is_null());
  EXPECT_EQ(j["report_destinations"][1]["pending"], 2);
  EXPECT_EQ(j["report_destinations"][1]["last_error"], "connection refused");
  r = run_program({CORVANE_AGENT, "--config", config, "status"});
  EXPECT_NE(r.out.find("  journal: 1 pending, 1 delivered\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  server: 2 pending, 0 delivered, failing since "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(1 attempts): connection refused"), std::string::npos) << r.out;
}

// The counts status gives from a built outbox and plug-in queue: one headline of what no
// destination has yet, and per destination only the kinds it sends, what it delivered and
// its failing spell from the first failure.
TEST_F(AgentProgram, StatusCountsWhatIsUndeliveredAndWhatEachDestinationSends) {
  write(config, text(kAudit));
  std::filesystem::create_directories(d + "/data");
  std::filesystem::create_directories(d + "/agent/arc_file");
  {
    // The plug-in's queue: two reports of one record each, as its manager writes them (the
    // archive writes through the Os; its folders are not used for an absolute name).
    if (!pal::os_installed()) pal::install_os(pal::make_linux_os(pal::LinuxOsConfig{}).release());
    HArchiveFile arc;
    arc.set_name(HString((d + "/agent/arc_file/his_una_outnet").c_str()));
    arc.set_version(173);
    ASSERT_EQ(arc.prepare_write(), 0);
    arc.write_basic(2);
    for (int i = 0; i < 2; ++i) {
      UnauthorizedAccessReport_Local r;
      r.mstr_pid = HString("P");
      arc.write_basic(1);
      r.__inter_set_arc_obj(&arc);
      r.arc_write();
    }
    ASSERT_EQ(arc.commit_write(), 0) << arc.last_error();
  }
  const std::int64_t first_failure = 1767225600000, last_failure = first_failure + 60000;
  {
    corvane::Outbox box;
    corvane::OutboxDestination server("server", [](const std::string& k) { return k == "incident"; });
    ASSERT_TRUE(box.open(d + "/data/outbox.db", {"journal", server}, {}));
    std::vector<std::int64_t> seq;
    for (const char* kind : {"incident", "alarm", "block-begun", "incident", "checkin"}) {
      corvane::OutboxEntry e;
      e.kind = kind;
      e.body = std::string(kind) == "incident"
                   ? nlohmann::json{{"records", {{{"pid", "P"}, {"evidence", "eth0 up"}}}}}.dump()
                   : nlohmann::json{{"message", kind}}.dump();
      ASSERT_TRUE(box.add(e));
      seq.push_back(e.seq);
    }
    ASSERT_TRUE(box.acknowledge("server", seq[0]));
    ASSERT_TRUE(box.acknowledge("journal", seq[3]));
    ASSERT_TRUE(box.failed("server", first_failure, "connection refused"));
    ASSERT_TRUE(box.failed("server", last_failure, "connection refused"));
  }
  auto r = agent({"status"});
  EXPECT_NE(r.out.find("\nundelivered reports: 3 (2 kept by the plug-in, 1 in the outbox)\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("pending reports"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  journal: 1 pending, 4 delivered\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  server: 1 pending, 1 delivered, failing since " + corvane::local_time_text(first_failure) +
                       " (2 attempts): connection refused\n"),
            std::string::npos)
      << r.out;

  r = agent({"status", "--json"});
  EXPECT_EQ(corvane_test::schema_faults("status.schema.json", r.out), "");
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["undelivered_reports"], 3);
  EXPECT_EQ(j["pending_reports"], 2);
  EXPECT_EQ(j["outbox_reports"], 1);
  const auto& dests = j["report_destinations"];
  ASSERT_EQ(dests.size(), 2u) << r.out;
  EXPECT_EQ(dests[0]["name"], "journal");
  EXPECT_EQ(dests[0]["pending"], 1);
  EXPECT_EQ(dests[0]["delivered"], 4);
  EXPECT_TRUE(dests[0]["failing_since"].is_null());
  EXPECT_EQ(dests[1]["pending"], 1);
  EXPECT_EQ(dests[1]["delivered"], 1);
  EXPECT_EQ(dests[1]["failures"], 2);
  // The same moments as the text's, in ISO form.
  auto iso_of = [](std::int64_t ms) {
    std::string t = corvane::local_time_text(ms);
    t[10] = 'T';
    return t;
  };
  ASSERT_TRUE(dests[1]["failing_since"].is_string()) << r.out;
  EXPECT_EQ(dests[1]["failing_since"].get<std::string>().substr(0, 19), iso_of(first_failure));
  EXPECT_EQ(dests[1]["last_error_at"].get<std::string>().substr(0, 19), iso_of(last_failure));

  // An archive that cannot be read leaves the headline unknown, never short.
  std::ofstream(d + "/agent/arc_file/his_una_outnet", std::ios::trunc) << "damaged";
  r = agent({"status"});
  EXPECT_NE(r.out.find("\nundelivered reports: unknown (the plug-in's archive cannot be read, 1 in the outbox)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(nlohmann::json::parse(agent({"status", "--json"}).out)["undelivered_reports"].is_null());
}

// The guide's sample of `status` has the lines status prints, in their order, and its report
// lines have the output's form (numbers aside).
TEST_F(AgentProgram, TheGuidesStatusSampleHasTheLinesStatusPrints) {
  const std::string guide = slurp(CORVANE_DOCS_DIR "/admin-guide.md");
  const auto at = guide.find("    # corvane-agent status\n");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> sample;
  {
    std::istringstream in(guide.substr(at + 27));
    for (std::string l; std::getline(in, l) && l.rfind("    ", 0) == 0;) sample.push_back(l.substr(4));
  }
  ASSERT_GT(sample.size(), 10u);
  const std::string policy = "net=internet,block=no,audit=yes_try,pop=repeat";
  ASSERT_NE(sample[4].find(policy), std::string::npos) << "the sample's policy line moved: " << sample[4];
  int port = 0;
  ::close(corvane_test::loopback_socket(false, port));  // nobody listens there
  write(config, text(policy) + "[server]\nurl = \"http://127.0.0.1:" + std::to_string(port) + "\"\n");
  std::filesystem::create_directories(d + "/data");
  {
    corvane::Outbox box;
    ASSERT_TRUE(box.open(d + "/data/outbox.db", {"journal", "server"}, {}));
  }
  const auto r = agent({"status"});
  ASSERT_EQ(r.exit_code, 3) << r.out;
  std::vector<std::string> out;
  {
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
  }
  auto label = [](const std::string& l) { return l.substr(0, l.find(':')); };
  std::vector<std::string> want, got;
  for (const auto& l : sample) want.push_back(label(l));
  for (const auto& l : out) got.push_back(label(l));
  EXPECT_EQ(got, want) << r.out;
  // Where the report lines are, their form: the sample's text with each number any number.
  for (const auto& l : sample) {
    if (l.find("reports:") == std::string::npos && l.find(" pending") == std::string::npos) continue;
    std::string re;
    for (char c : l) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        if (re.size() < 3 || re.substr(re.size() - 3) != "\\d+") re += "\\d+";
      } else {
        if (std::string("()[]{}.*+?^$|\\").find(c) != std::string::npos) re += '\\';
        re += c;
      }
    }
    bool found = false;
    for (const auto& o : out) found = found || std::regex_match(o, std::regex(re));
    EXPECT_TRUE(found) << "no line of status has the form of the guide's \"" << l << "\":\n" << r.out;
  }
}

// The RELP client's TLS files are taken as the configuration is (the agent reads them as root):
// each a fault of check with the file and the line of its key, fatal under --strict; a key
// that others may read is one too. A folder let to others, files anyone may write and a key
// of another user's are each named; sound files are quiet.
TEST_F(AgentProgram, CheckStrictNamesRelpTlsFilesOthersCouldChange) {
  const std::string tls = d + "/tls", ca = tls + "/ca.pem", cert = tls + "/agent.pem", key = tls + "/agent.key";
  std::filesystem::create_directory(tls);
  const std::string head = text("net=othernet,block=card,audit=yes_try,pop=once") + "[sinks]\njournal = false\n[sinks.relp]\nhost = \"collector.lab\"\ntls = true\n";
  const int line = static_cast<int>(std::count(head.begin(), head.end(), '\n')) + 1;
  write(config, head + "ca_file = \"" + ca + "\"\ncert_file = \"" + cert + "\"\nkey_file = \"" + key + "\"\n");
  auto at = [&](int n, const std::string& k) { return "warning: " + config + ":" + std::to_string(line + n) + ": sinks.relp." + k + ": "; };
  write(ca, "ca\n", 0666);
  write(cert, "cert\n", 0666);
  write(key, "key\n", 0600);
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> says;  // empty: quiet
  };
  const std::vector<Case> cases = {
      {"the folder let to others", [&] { ::chmod(tls.c_str(), 0777); },
       {at(0, "ca_file") + "folder " + tls + " must be writable by root only (mode 0777)",
        at(2, "key_file") + "folder " + tls + " must be writable by root only (mode 0777)"}},
      {"files anyone may write, a key of another user's", [&] { ::chmod(tls.c_str(), 0755); },
       {at(0, "ca_file") + ca + " must be writable by root only (mode 0666)",
        at(1, "cert_file") + cert + " must be writable by root only (mode 0666)",
        at(2, "key_file") + key + " must belong to root (it belongs to uid 65534)"}},
      {"a key others may read", [&] {
         ::chmod(ca.c_str(), 0644);
         ::chmod(cert.c_str(), 0644);
         ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
         ::chmod(key.c_str(), 0640);
       }, {at(2, "key_file") + key + " must be readable by root only (mode 0640, 0600 expected)"}},
      {"sound files", [&] { ::chmod(key.c_str(), 0600); }, {}},
  };
  for (const Case& c : cases) {
    c.make();
    auto r = run_program({CORVANE_AGENT, "check", "--strict", config}, 10000, true);
    EXPECT_EQ(r.exit_code, c.says.empty() ? 0 : 1) << c.name << ": " << r.out;
    for (const std::string& w : c.says) EXPECT_NE(r.out.find(w), std::string::npos) << c.name << ": " << w << " not in " << r.out;
    if (c.says.empty()) {
      EXPECT_EQ(r.out.find("sinks.relp"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
