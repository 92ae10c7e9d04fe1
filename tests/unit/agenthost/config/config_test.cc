// The configuration reader: good files are read whole; every bad file is refused with its
// line and reason, and leaves the configuration in hand untouched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/agenthost/config/acceptance.h"
#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/config/journal_use.h"
#include "runtime/agenthost/config/policy_check.h"
#include "runtime/agenthost/config/reload_decision.h"

namespace {

using corvane::AgentConfig;
using corvane::ConfigError;

const char* kGood = R"(plugin = "/opt/agent/libvtpl050Palisade.so"
heartbeat_seconds = 5

[server]
url = "http://127.0.0.1:9000/"
timeout_ms = 1500
check_seconds = 2

[identity]
user_name = "alice"
agent_server = "198.18.0.2"
agent_title = "Front desk"

[language]
800 = "Alarm title"
801 = "Restored"

[alarms]
repop_seconds = 7

[folders]
exe_dir = "/tmp/a/"
windows_dir = "/tmp/a/win"
log_dir = "/tmp/a/log"
data_dir = "/tmp/a/data"
registry_path = "/tmp/a/reg.db"

[[policy]]
id = "P1"
functions = [32768, 5]
types = [3, 2]
alarm = "Outreach found"
settings = { 32768 = "net=internet,block=ip,audit=yes_try,pop=repeat", 5 = "other", 010 = "ten" }

[[policy]]
id = "P2"
functions = [0x8000]
types = [4]
[policy.settings]
0x8000 = "hwrm"
)";

TEST(AgentConfig, ReadsEveryPartOfAGoodFile) {
  AgentConfig c;
  ConfigError e;
  ASSERT_TRUE(corvane::read_config_text(kGood, "good.toml", c, e)) << e.text();
  EXPECT_EQ(c.plugin_path, "/opt/agent/libvtpl050Palisade.so");
  EXPECT_EQ(c.heartbeat_s, 5);
  EXPECT_EQ(c.server_url, "http://127.0.0.1:9000");  // trailing '/' dropped
  EXPECT_EQ(c.server_timeout_ms, 1500);
  EXPECT_EQ(c.online_check_s, 2);
  EXPECT_EQ(c.user_name, "alice");
  EXPECT_EQ(c.agent_server, "198.18.0.2");
  EXPECT_EQ(c.agent_title, "Front desk");
  EXPECT_EQ(c.language.at(800), "Alarm title");
  EXPECT_EQ(c.language.at(801), "Restored");
  EXPECT_EQ(c.repop_s, 7);
  EXPECT_EQ(c.folders.exe_dir, "/tmp/a");
  EXPECT_EQ(c.folders.registry_path, "/tmp/a/reg.db");
  ASSERT_EQ(c.policies.size(), 2u);
  EXPECT_EQ(c.policies[0].pid, "P1");
  EXPECT_EQ(c.policies[0].functions, (std::vector<int>{32768, 5}));
  EXPECT_EQ(c.policies[0].types, (std::vector<int>{3, 2}));
  EXPECT_EQ(c.policies[0].settings.at(32768), "net=internet,block=ip,audit=yes_try,pop=repeat");
  EXPECT_EQ(c.policies[0].settings.at(5), "other");
  EXPECT_EQ(c.policies[0].settings.at(10), "ten");  // decimal, not octal
  EXPECT_EQ(c.policies[1].settings.at(0x8000), "hwrm");
  EXPECT_EQ(c.alarm_texts.at("P1"), "Outreach found");
  EXPECT_EQ(c.alarm_texts.count("P2"), 0u);
}

TEST(AgentConfig, EmptyFileGivesTheDefaults) {
  AgentConfig c;
  ConfigError e;
  ASSERT_TRUE(corvane::read_config_text("", "empty.toml", c, e)) << e.text();
  EXPECT_EQ(c.heartbeat_s, 30);
  EXPECT_TRUE(c.policies.empty());
  EXPECT_EQ(c.folders.exe_dir, pal::LinuxOsConfig{}.exe_dir);
}

// The probe exemption of the IP drop: on by default, its mark settable, switched off as a
// whole; a mark of 0 or out of range is refused rather than taken as "off".
TEST(AgentConfig, ProbeExemptionOfTheDrop) {
  const struct {
    const char* text;
    bool good;
    std::uint32_t mark;
  } cases[] = {
      {"", true, pal::LinuxOsConfig{}.probe_mark},
      {"[block]\nprobe_mark = 0x1234\n", true, 0x1234},
      {"[block]\nprobe_exemption = false\nprobe_mark = 0x1234\n", true, 0},
      {"[block]\nprobe_exemption = true\n", true, pal::LinuxOsConfig{}.probe_mark},
      {"[block]\nprobe_mark = 0\n", false, 0},
      {"[block]\nprobe_mark = 0x100000000\n", false, 0},
      {"[block]\nprobe_exemption = \"no\"\n", false, 0},
      {"[block]\nmark = 1\n", false, 0},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    ConfigError e;
    ASSERT_EQ(corvane::read_config_text(c.text, "b.toml", cfg, e), c.good) << c.text << e.text();
    if (c.good) {
      EXPECT_EQ(cfg.folders.probe_mark, c.mark) << c.text;
    }
  }
  EXPECT_NE(pal::LinuxOsConfig{}.probe_mark, 0u);
}

TEST(AgentConfig, ShippedSampleIsAGoodFile) {
  AgentConfig c;
  ConfigError e;
  ASSERT_TRUE(corvane::read_config_file(CORVANE_SAMPLE_CONFIG, c, e)) << e.text();
  ASSERT_EQ(c.policies.size(), 1u);
  EXPECT_EQ(c.policies[0].functions, (std::vector<int>{0x8000}));
  EXPECT_TRUE(c.sinks.journal_auto) << "the sample asks for the journal where there is none";
}

struct BadCase {
  const char* name;
  const char* text;
  int line;
  const char* reason;  // a part of the reason
};
// Cases show by name in test listings.
inline void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

const BadCase kBad[] = {
    {"syntax", "heartbeat_seconds = 3\nplugin = \n", 2, ""},
    {"duplicate_key", "plugin = \"/a\"\nplugin = \"/b\"\n", 2, ""},
    {"unknown_top_key", "heartbeat_seconds = 3\nheartbeat = 4\n", 2, "unknown key \"heartbeat\""},
    {"wrong_type", "\n\nheartbeat_seconds = \"30\"\n", 3, "heartbeat_seconds must be an integer"},
    {"zero_heartbeat", "heartbeat_seconds = 0\n", 1, "between 1 and 86400"},
    {"unknown_server_key", "[server]\nurl = \"http://a\"\nport = 80\n", 3, "unknown key \"port\" in [server]"},
    {"server_scheme", "[server]\nurl = \"ftp://a\"\n", 2, "http:// or https://"},
    {"server_blank", "[server]\nurl = \"http://a b\"\n", 2, "server.url is not a usable address: Bad hostname"},
    {"server_read_twice", "[server]\nurl = \"http:/%31/\\u0A0e9//\"\n", 2, "server.url has 1 slash after \"http:\""},
    {"server_not_table", "server = \"http://a\"\n", 1, "server must be a table"},
    {"policy_no_id", "[[policy]]\nfunctions = [1]\ntypes = [3]\n", 1, "[[policy]] has no id"},
    {"policy_dup_id", "[[policy]]\nid = \"A\"\n[[policy]]\nid = \"A\"\n", 4, "appears twice"},
    {"policy_lengths", "[[policy]]\nid = \"A\"\nfunctions = [1, 2]\ntypes = [3]\n", 1,
     "2 function numbers but 1 type codes"},
    {"policy_setting_key", "[[policy]]\nid = \"A\"\n[policy.settings]\nabc = \"x\"\n", 4,
     "function number \"abc\" is not an integer"},
    {"policy_setting_type", "[[policy]]\nid = \"A\"\nsettings = { 1 = 2 }\n", 3, "setting must be a string"},
    {"policy_function_range", "[[policy]]\nid = \"A\"\nfunctions = [4294967296]\ntypes = [3]\n", 3,
     "between"},
    {"policy_not_array", "[policy]\nid = \"A\"\n", 1, "[[policy]] tables"},
    {"policy_unknown_key", "[[policy]]\nid = \"A\"\ntext = \"x\"\n", 3, "unknown key \"text\" in [[policy]]"},
    {"language_key", "[language]\ntitle = \"x\"\n", 2, "language text id \"title\" is not an integer"},
    {"folder_relative", "[folders]\nlog_dir = \"log\"\n", 2, "folders.log_dir must be an absolute path"},
    {"nul_in_text", "[identity]\nuser_name = \"a\\u0000b\"\n", 2, "NUL"},
    {"sinks_unknown_key", "[sinks]\njournal = true\nkafka = true\n", 3, "unknown key \"kafka\" in [sinks]"},
    {"sinks_not_bool", "[sinks]\njournal = \"yes\"\n", 2, "sinks.journal must be true, false or \"auto\""},
    {"sinks_journal_number", "[sinks]\njournal = 1\n", 2, "sinks.journal must be true, false or \"auto\""},
    {"sinks_outbox_zero", "[sinks]\noutbox_max_entries = 0\n", 2, "between 1 and"},
    {"sinks_retry_order", "[sinks]\nretry_first_seconds = 60\nretry_max_seconds = 10\n", 3, "below"},
    {"relp_no_host", "[sinks.relp]\nport = 2514\n", 1, "[sinks.relp] has no host"},
    {"relp_bad_host", "[sinks.relp]\nhost = \"a b\"\n", 2, "host name or an address"},
    {"relp_port", "[sinks.relp]\nhost = \"c\"\nport = 70000\n", 3, "between 1 and 65535"},
    {"relp_tls_without_ca", "[sinks.relp]\nhost = \"c\"\n\ntls = true\n", 4, "needs ca_file"},
    {"relp_cert_without_tls", "[sinks.relp]\nhost = \"c\"\nca_file = \"/ca.pem\"\n", 3, "needs tls = true"},
    {"relp_cert_without_key", "[sinks.relp]\nhost = \"c\"\ntls = true\nca_file = \"/ca\"\ncert_file = \"/c\"\n", 5,
     "cert_file and key_file go together"},
    {"relp_relative_path", "[sinks.relp]\nhost = \"c\"\ntls = true\nca_file = \"ca.pem\"\n", 4, "absolute path"},
    {"relp_unknown_key", "[sinks.relp]\nhost = \"c\"\nproto = \"tcp\"\n", 3, "unknown key \"proto\" in [sinks.relp]"},
};

class AgentConfigBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(AgentConfigBad, IsRefusedWithLineAndReasonAndLeavesTheConfigAlone) {
  const BadCase& b = GetParam();
  AgentConfig c;
  c.heartbeat_s = 99;
  c.policies.push_back({"kept", {32768}, {3}, {}});
  ConfigError e;
  EXPECT_FALSE(corvane::read_config_text(b.text, "bad.toml", c, e));
  EXPECT_EQ(e.file, "bad.toml");
  EXPECT_EQ(e.line, b.line) << e.text();
  EXPECT_NE(e.reason, "");
  EXPECT_NE(e.reason.find(b.reason), std::string::npos) << e.text();
  EXPECT_EQ(e.text().rfind("bad.toml:" + std::to_string(b.line) + ": ", 0), 0u) << e.text();
  EXPECT_EQ(c.heartbeat_s, 99);
  ASSERT_EQ(c.policies.size(), 1u);
  EXPECT_EQ(c.policies[0].pid, "kept");
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentConfigBad, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

// journal = "auto" is the journal only where journald runs; an explicit true where it does
// not is check's warning (every entry would wait for it).
TEST(AgentConfig, TheJournalIsADestinationWhereJournaldRuns) {
  char t[] = "/tmp/corvane-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string socket = std::string(t) + "/socket", none = std::string(t) + "/none";
  std::ofstream(socket) << "";
  struct Case {
    const char* text;
    bool runs, in_use, warned;
  };
  for (const Case& c : {Case{"", true, true, false}, Case{"", false, false, false},
                        Case{"[sinks]\njournal = \"auto\"\n", false, false, false},
                        Case{"[sinks]\njournal = true\n", true, true, false},
                        Case{"[sinks]\njournal = true\n", false, true, true},
                        Case{"[sinks]\njournal = false\n", true, false, false}}) {
    AgentConfig cfg;
    ConfigError e;
    ASSERT_TRUE(corvane::read_config_text(c.text, "s.toml", cfg, e)) << e.text();
    const char* path = c.runs ? socket.c_str() : none.c_str();
    EXPECT_EQ(corvane::journal_in_use(cfg.sinks, path), c.in_use) << c.text << c.runs;
    const std::string w = corvane::journal_warning(cfg.sinks, path);
    EXPECT_EQ(!w.empty(), c.warned) << c.text << c.runs << w;
    if (c.warned) {
      EXPECT_NE(w.find("journald is not running"), std::string::npos) << w;
    }
  }
  std::filesystem::remove_all(t);
}

TEST(AgentConfig, SinksAreTakenWithTheirDefaults) {
  AgentConfig c;
  ConfigError e;
  ASSERT_TRUE(corvane::read_config_text("[sinks]\noutbox_max_bytes = 1048576\n", "s.toml", c, e)) << e.text();
  EXPECT_TRUE(c.sinks.server);
  EXPECT_TRUE(c.sinks.journal);
  EXPECT_TRUE(c.sinks.journal_auto);
  EXPECT_EQ(c.sinks.relp.max_message_bytes, 8000);
  EXPECT_TRUE(c.sinks.relp.host.empty());
  EXPECT_EQ(c.sinks.outbox_max_bytes, 1048576);
  ASSERT_TRUE(corvane::read_config_text("[sinks]\njournal = false\n[sinks.relp]\nhost = \"logs.lab\"\ntls = true\n"
                                        "ca_file = \"/etc/ca.pem\"\ncert_file = \"/etc/c.pem\"\nkey_file = \"/etc/k.pem\"\n"
                                        "permitted_peers = [\"logs.lab\"]\n",
                                        "s.toml", c, e))
      << e.text();
  EXPECT_FALSE(c.sinks.journal);
  EXPECT_FALSE(c.sinks.journal_auto);
  EXPECT_EQ(c.sinks.relp.host, "logs.lab");
  EXPECT_EQ(c.sinks.relp.port, 2514);
  EXPECT_EQ(c.sinks.relp.key_file, "/etc/k.pem");
  EXPECT_EQ(c.sinks.relp.permitted_peers, (std::vector<std::string>{"logs.lab"}));
}

// Drop-ins over the main file, in order: a later one wins per key, tables are merged key by
// key, [[policy]] tables replace the earlier ones whole; each setting keeps where it was
// written, and a fault names the drop-in it is in.
TEST(AgentConfig, DropInsAreMergedInOrderAndKeepTheirOrigins) {
  const std::string main = "plugin = \"/a.so\"\n[server]\nurl = \"https://198.18.0.1\"\ntimeout_ms = 1500\n"
                           "[[policy]]\nid = \"MAIN\"\nfunctions = [32768]\ntypes = [3]\n"
                           "settings = { 32768 = \"net=internet,block=no,audit=yes_try,pop=once\" }\n";
  const std::string first = "[server]\nurl = \"https://198.18.0.2\"\n[identity]\nuser_name = \"first\"\n";
  const std::string second = "\n[identity]\nuser_name = \"second\"\n[[policy]]\nid = \"DROP\"\nfunctions = [32768]\n"
                             "types = [3]\nsettings = { 32768 = \"net=othernet,block=card,audit=no,pop=once\" }\n";
  AgentConfig c;
  ConfigError e;
  ASSERT_TRUE(corvane::read_config_texts({{"main.toml", main}, {"conf.d/10-a.toml", first}, {"conf.d/20-b.toml", second}},
                                         c, e))
      << e.text();
  EXPECT_EQ(c.server_url, "https://198.18.0.2");
  EXPECT_EQ(c.server_timeout_ms, 1500) << "the rest of [server] stays";
  EXPECT_EQ(c.user_name, "second");
  ASSERT_EQ(c.policies.size(), 1u);
  EXPECT_EQ(c.policies[0].pid, "DROP");
  EXPECT_EQ(c.origin_of("server.url", "x"), "conf.d/10-a.toml:2");
  EXPECT_EQ(c.origin_of("server.timeout_ms", "x"), "main.toml:4");
  EXPECT_EQ(c.origin_of("identity.user_name", "x"), "conf.d/20-b.toml:3");
  EXPECT_EQ(c.origins.at("server.url").value, "\"https://198.18.0.2\"");
  EXPECT_EQ(c.origin_of("block.probe_mark", "main.toml"), "main.toml") << "not written: the file alone";
  const corvane::PolicyVerdict v = corvane::check_policies(c, "main.toml");
  EXPECT_TRUE(v.ok) << v.error;

  const struct {
    const char* text;
    const char* at;  // "file:line: " of the fault
    const char* reason;
  } bad[] = {
      {"[server]\nurl = \"198.18.0.3\"\n", "conf.d/30-c.toml:2: ", "has no https:// or http:// in front"},
      {"\n\n[identity\n", "conf.d/30-c.toml:3: ", "a [table] name is not closed"},
      {"[server]\nport = 1\n", "conf.d/30-c.toml:2: ", "unknown key \"port\" in [server]"},
      {"[[policy]]\nid = \"X\"\nfunctions = [32768]\ntypes = [3]\n"
       "settings = { 32768 = \"net=internet, block=ip, audit=no, pop=once\" }\n",
       "conf.d/30-c.toml:5: ",
       "would not be read as meant"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    AgentConfig kept = c;
    const bool read = corvane::read_config_texts({{"main.toml", main}, {"conf.d/30-c.toml", b.text}}, kept, e);
    const std::string said = read ? corvane::check_policies(kept, "main.toml").error : e.text();
    EXPECT_EQ(said.rfind(b.at, 0), 0u) << said;
    EXPECT_NE(said.find(b.reason), std::string::npos) << said;
  }
}

TEST(AgentConfig, MissingFileIsRefusedWithoutALine) {
  AgentConfig c;
  ConfigError e;
  EXPECT_FALSE(corvane::read_config_file("/nonexistent/corvane.toml", c, e));
  EXPECT_EQ(e.line, 0);
  EXPECT_NE(e.reason.find("cannot open"), std::string::npos);
}

// A file at fault still says where the agent is (reload, reports and status find it there):
// each [folders] path that can be read, of the files read up to the fault, and the
// configuration in hand is left alone.
TEST(AgentConfig, AFileAtFaultStillSaysWhereTheAgentIs) {
  const pal::LinuxOsConfig defaults;
  const struct Case {
    const char* name;
    std::vector<corvane::ConfigText> files;
    std::string data_dir, log_dir;  // as found
  } cases[] = {
      {"a fault after the folders", {{"a.toml", "[folders]\ndata_dir = \"/srv/data/\"\n[server]\nport = 1\n"}},
       "/srv/data", defaults.log_dir},
      {"a fault inside [folders]: the others are read",
       {{"a.toml", "[folders]\nlog_dir = \"log\"\ndata_dir = \"/srv/data\"\nspare = 1\n"}}, "/srv/data", defaults.log_dir},
      {"a drop-in's folder, another drop-in not TOML",
       {{"a.toml", "[folders]\ndata_dir = \"/srv/data\"\nlog_dir = \"/srv/log\"\n"},
        {"conf.d/10.toml", "[folders]\ndata_dir = \"/srv/other\"\n"},
        {"conf.d/20.toml", "[folders\n"}},
       "/srv/other", "/srv/log"},
      {"the main file not TOML", {{"a.toml", "[folders]\ndata_dir = \"/srv/data\"\nx = = 1\n"}}, defaults.data_dir,
       defaults.log_dir},
      {"[folders] not a table", {{"a.toml", "folders = 1\n"}}, defaults.data_dir, defaults.log_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig kept;
    kept.heartbeat_s = 99;
    ConfigError e;
    pal::LinuxOsConfig found;
    EXPECT_FALSE(corvane::read_config_texts(c.files, kept, e, &found));
    EXPECT_EQ(found.data_dir, c.data_dir);
    EXPECT_EQ(found.log_dir, c.log_dir);
    EXPECT_EQ(kept.heartbeat_s, 99);
    EXPECT_EQ(kept.folders.data_dir, defaults.data_dir);
  }
}

// Every stage that judges a whole configuration refuses for the same first fault: the file,
// the folders (a start holds them first), the plug-in, the files it names, the policy. The
// commands that only need where the agent is judge the file alone; check alone says the
// mistakes the agent would take without a word.
TEST(Acceptance, EveryStageRefusesTheFirstFaultInOneOrder) {
  using Step = corvane::Acceptance::Step;
  using corvane::Stage;
  const std::string policy = "[[policy]]\nid = \"P\"\nfunctions = [32768]\ntypes = [3]\n"
                             "settings = { 32768 = \"net=othernet,block=blah,audit=no,pop=once\" }\n"
                             "[language]\n810 = \"x\"\n";
  const struct Case {
    const char* name;
    std::string parse, folders, plugin, files, policy_error;
    Step step;  // of the stages that judge it all
  } cases[] = {
      {"nothing at fault", "", "", "", "", "", Step::none},
      {"all at fault", "a.toml:1: x", "folder refused: f", "plug-in refused: p", "a.toml:2: ca", "a.toml:3: p", Step::file},
      {"all but the file", "", "folder refused: f", "plug-in refused: p", "a.toml:2: ca", "a.toml:3: p", Step::folders},
      {"the plug-in and after", "", "", "plug-in refused: p", "a.toml:2: ca", "a.toml:3: p", Step::plugin},
      {"a named file and the policy", "", "", "", "a.toml:2: ca", "a.toml:3: p", Step::files},
      {"the policy", "", "", "", "", "a.toml:3: p", Step::policy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::TakenConfig t;
    t.path = "a.toml";
    t.how.trusted = false;  // not this machine's tools and TLS files
    t.text = policy;
    ConfigError e;
    ASSERT_TRUE(corvane::read_config_text(t.text, t.path, t.cfg, e)) << e.text();
    t.verdict = corvane::check_policies(t.cfg, t.path);
    const std::vector<std::string> policy_warnings = t.verdict.warnings;
    ASSERT_FALSE(policy_warnings.empty());
    t.parse_error = c.parse;
    t.folders_error = c.folders;
    t.plugin_error = c.plugin;
    t.files_error = c.files;
    t.verdict.error = c.policy_error;
    const std::string* first[] = {nullptr, &c.parse, &c.folders, &c.plugin, &c.files, &c.policy_error};
    for (Stage s : {Stage::start, Stage::reload, Stage::check, Stage::status}) {
      const corvane::Acceptance a = corvane::accept_config(t, s);
      EXPECT_EQ(a.step, c.step) << static_cast<int>(s);
      EXPECT_EQ(a.refusal, c.step == Step::none ? "" : *first[static_cast<int>(c.step)]) << static_cast<int>(s);
      // The policy's warnings wherever the file was read; check's also the language text no alarm shows.
      std::vector<std::string> said = c.step == Step::file ? std::vector<std::string>() : policy_warnings;
      if (s == Stage::check && c.step != Step::file) said.push_back("a.toml:7: language text 810 is not used (800: the alarm title, 801: the notice when a block ends)");
      EXPECT_EQ(a.warnings, said) << static_cast<int>(s);
    }
    const corvane::Acceptance q = corvane::accept_config(t, Stage::query);
    EXPECT_EQ(q.step, c.step == Step::file ? Step::file : Step::none);
    EXPECT_TRUE(q.warnings.empty());
  }
}

// A re-read while running: each setting is taken in place, waits for the next start under
// its group's name, or the whole file is refused and nothing of it taken. What the program
// sets on the configuration in force itself (the tools' openers) is no change.
TEST(ReloadDecision, EachChangeIsTakenInPlaceWaitsForARestartOrIsRefused) {
  auto policy = [](const std::string& text) {
    return "[[policy]]\nid = \"P\"\nfunctions = [32768]\ntypes = [3]\nsettings = { 32768 = \"" + text + "\" }\n";
  };
  const std::string head = "heartbeat_seconds = 30\nplugin = \"/opt/a.so\"\n";
  const std::string base = head + policy("net=othernet,block=card,audit=yes_try,pop=once");
  auto taken = [](const std::string& text) {
    corvane::TakenConfig t;
    t.path = "a.toml";
    t.text = text;
    ConfigError e;
    if (!corvane::read_config_text(text, t.path, t.cfg, e)) t.parse_error = e.text();
    else t.verdict = corvane::check_policies(t.cfg, t.path);
    return t;
  };
  AgentConfig running = taken(base).cfg;
  running.folders.open_tool = [](const std::string&, const std::string&) { return -1; };
  const struct Case {
    const char* name;
    std::string text;
    std::string refused;  // in part; "" taken
    bool in_place, sinks;
    std::string later;
  } cases[] = {
      {"nothing changed", base, "", false, false, ""},
      {"the policy", head + policy("net=internet,block=no,audit=yes_try,pop=once"), "", true, false, ""},
      {"the identity", base + "[identity]\nuser_name = \"alice\"\n", "", true, false, ""},
      {"the language", base + "[language]\n800 = \"Alarm\"\n", "", true, false, ""},
      {"the history", base + "[history]\nmax_count = 5\n", "", true, false, ""},
      {"the plug-in", "heartbeat_seconds = 30\nplugin = \"/opt/b.so\"\n" + policy("net=othernet,block=card,audit=yes_try,pop=once"), "", false,
       false, " plugin"},
      {"the server", base + "[server]\nurl = \"https://198.18.0.9\"\n", "", false, false, " server"},
      {"the server's deadline", base + "[server]\ntimeout_ms = 500\n", "", false, false, " server"},
      {"a folder", base + "[folders]\ndata_dir = \"/srv/data\"\n", "", false, false, " folders"},
      {"the probe's mark", base + "[block]\nprobe_mark = 7\n", "", false, false, " block"},
      {"the heartbeat", "heartbeat_seconds = 5\nplugin = \"/opt/a.so\"\n" + policy("net=othernet,block=card,audit=yes_try,pop=once"), "", false, false, " heartbeat_seconds"},
      {"the alarms' period", base + "[alarms]\nrepop_seconds = 5\n", "", false, false, " alarms"},
      {"[sinks]: tried in place", base + "[sinks]\noutbox_max_entries = 50\n", "", false, true, " sinks"},
      {"several at once", "heartbeat_seconds = 5\nplugin = \"/opt/b.so\"\n" + policy("net=internet,block=no,audit=no,pop=once") +
           "[server]\nurl = \"https://198.18.0.9\"\n",
       "", true, false, " plugin server heartbeat_seconds"},
      {"a rejected policy beside a new server", policy("net=internet,block=card,audit=no") + "[server]\nurl = \"https://198.18.0.9\"\n",
       "policy \"P\" would be rejected", false, false, ""},
      {"not TOML", base + "[server\n", "a.toml:8: ", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const corvane::ReloadDecision d = corvane::decide_reload(running, taken(c.text));
    EXPECT_EQ(d.accepted.taken(), c.refused.empty()) << d.accepted.refusal;
    if (!c.refused.empty()) {
      EXPECT_NE(d.accepted.refusal.find(c.refused), std::string::npos) << d.accepted.refusal;
    }
    EXPECT_EQ(d.in_place, c.in_place);
    EXPECT_EQ(d.sinks, c.sinks);
    EXPECT_EQ(d.later, c.later);
  }
}

}  // namespace
