// A block that cannot be applied: the host's spell of failures per means (one block-failed
// event and one error line when it begins, a notice when the means works again), the start's
// check judged for the policy's block kind, and the event in the server's form.
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/destinations.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/protection/means_check.h"
#include "runtime/agenthost/service/state.h"

namespace {

using corvane::BlockMeans;
using corvane::LogLevel;

// Takes everything at once; the tests read the outbox before it delivers.
struct NullSink : corvane::ReportSink {
  std::string name() const override { return "null"; }
  size_t deliver(const std::vector<corvane::OutboxEntry>& batch, std::string*) override { return batch.size(); }
};

struct MeansCase {
  const char* name;
  BlockMeans means;
  const char* kind;  // the block_kind field of its event
};
void PrintTo(const MeansCase& c, std::ostream* os) { *os << c.name; }

class BlockSpells : public ::testing::TestWithParam<MeansCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    std::vector<std::unique_ptr<corvane::ReportSink>> sinks;
    sinks.push_back(std::make_unique<NullSink>());
    ASSERT_TRUE(host.open_outbox(m_dir + "/outbox.db", std::move(sinks)));
    host.set_fault_log([this](LogLevel l, const std::string& t) { lines.push_back({l, t}); });
    host.on_faults_changed([this] { ++changes; });
    host.set_net_control([this](int, std::string* err) {
      if (m_refusal.empty()) return 0;
      *err = m_refusal;
      return -1;
    });
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // One attempt of the case's means: refused with this text, or (empty) applied.
  void attempt(const std::string& refusal) {
    if (GetParam().means == BlockMeans::ip_drop) {
      m_refusal = refusal;
      host.network_control(28800, 2, "");
    } else {
      host.disable_run(refusal);
    }
  }

  std::vector<nlohmann::json> events() {
    std::vector<std::pair<corvane::OutboxEntry, std::vector<std::string>>> all;
    EXPECT_TRUE(host.outbox()->pending(all));
    std::vector<nlohmann::json> out;
    for (const auto& [e, waiting] : all)
      if (e.kind == corvane::event_kind::block_failed) out.push_back(nlohmann::json::parse(e.body));
    return out;
  }
  int lines_at(LogLevel l) const {
    int n = 0;
    for (const auto& [level, text] : lines) n += level == l;
    return n;
  }

  std::int64_t clock = 1000000;
  corvane::AlarmCenter alarms{60000};
  corvane::AgentHost host{corvane::AgentConfig{}, alarms, [](const std::string&) {}, [this] { return clock; },
                          [](const std::string&) {}};
  std::vector<std::pair<LogLevel, std::string>> lines;
  int changes = 0;

 private:
  std::string m_dir, m_refusal;
};

TEST_P(BlockSpells, OneEventAndOneErrorPerSpellANoticeWhenItWorksAgain) {
  const MeansCase& c = GetParam();
  // nft's text: the message, the refused command and carets, each line ending in a new line.
  const std::string nft_text = "Error: Could not process rule: Operation not permitted\nadd table inet x\n^^^^\n";
  for (int i = 0; i < 3; ++i) {
    attempt(nft_text);
    clock += 4000;
  }
  ASSERT_EQ(events().size(), 1u) << "one event per refused attempt";
  const nlohmann::json ev = events()[0];
  EXPECT_EQ(ev.value("block_kind", ""), c.kind);
  EXPECT_EQ(ev.value("reason", "").find('\n'), std::string::npos) << ev.dump();
  EXPECT_NE(ev.value("reason", "").find("Operation not permitted"), std::string::npos) << ev.dump();
  ASSERT_EQ(lines_at(LogLevel::error), 1);
  EXPECT_EQ(lines[0].second.find('\n'), std::string::npos);
  EXPECT_EQ(lines[0].second.find("\\n"), std::string::npos) << lines[0].second;
  EXPECT_EQ(changes, 3) << "status must see each attempt";

  const auto spell = host.block_fault(c.means);
  ASSERT_TRUE(spell.has_value());
  EXPECT_EQ(spell->since_ms, 1000000) << "the spell's first failure, not its latest";
  EXPECT_EQ(spell->refused, 3);

  // Another reason in the same spell: a warning, no event.
  attempt("the tool is gone");
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(lines_at(LogLevel::warning), 1);

  // Applied: the spell ends with a notice; applied again, nothing more.
  attempt("");
  attempt("");
  EXPECT_FALSE(host.block_fault(c.means).has_value());
  ASSERT_EQ(lines_at(LogLevel::notice), 1);
  EXPECT_NE(lines.back().second.find("4 attempt(s) refused"), std::string::npos) << lines.back().second;

  // A new spell is news again.
  attempt("refused");
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(lines_at(LogLevel::error), 2);
}

INSTANTIATE_TEST_SUITE_P(Means, BlockSpells,
                         ::testing::Values(MeansCase{"ip_drop", BlockMeans::ip_drop, "ip"},
                                           MeansCase{"device_tool", BlockMeans::adapters, "card"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A disable that took every link down but could not record their addresses and routes: the
// block is in force, so it ends a spell of failures, files no event, and the missing record
// is one warning with its reason for each spell of such runs.
class UnrecordedLinks : public BlockSpells {};

TEST_P(UnrecordedLinks, AreABlockInForceAndOneWarningASpell) {
  attempt("Torvane disable failed with exit code 1");
  ASSERT_TRUE(host.block_fault(BlockMeans::adapters).has_value());
  for (int i = 0; i < 3; ++i) host.disable_run("", "/d/torvane-links.rec.new: File exists");
  EXPECT_FALSE(host.block_fault(BlockMeans::adapters).has_value()) << "the links are down: protection is not failing";
  EXPECT_EQ(events().size(), 1u) << "only the failure's event";
  EXPECT_EQ(lines_at(LogLevel::notice), 1) << "protection restored";
  ASSERT_EQ(lines_at(LogLevel::warning), 1);
  const std::string warned = lines.back().second;
  EXPECT_EQ(warned,
            "the links are down but their addresses and routes were not recorded (/d/torvane-links.rec.new: File "
            "exists): they may not come back by themselves after the check-in");
  // The guide quotes it, with another reason.
  std::ifstream in(CORVANE_DOCS_DIR "/admin-guide.md");
  const std::string guide{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t open = warned.find(" ("), close = warned.find("): ");
  EXPECT_NE(guide.find(warned.substr(0, open + 2) + "/var/lib/corvane-agent/data/torvane-links.rec.new: No space left on device" +
                       warned.substr(close)),
            std::string::npos)
      << "the guide lacks: " << warned;
  // A run that records ends the spell; the next one without a record is news again.
  host.disable_run("");
  host.disable_run("", "No space left on device");
  EXPECT_EQ(lines_at(LogLevel::warning), 2);
  EXPECT_EQ(lines_at(LogLevel::error), 1);
}

INSTANTIATE_TEST_SUITE_P(DeviceTool, UnrecordedLinks,
                         ::testing::Values(MeansCase{"device_tool", BlockMeans::adapters, "card"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused release is no failure to protect: the machine stays blocked.
TEST(BlockRelease, ARefusedReleaseIsAWarningNotABlockFailure) {
  std::string warned;
  corvane::AlarmCenter alarms{60000};
  corvane::AgentHost h{corvane::AgentConfig{}, alarms, [](const std::string&) {}, [] { return 1; },
                       [&](const std::string& l) { warned = l; }};
  h.set_net_control([](int, std::string* err) {
    *err = "Operation not permitted";
    return -1;
  });
  EXPECT_NE(h.network_control(0, 2, ""), 0);
  EXPECT_FALSE(h.block_fault(BlockMeans::ip_drop).has_value());
  EXPECT_NE(warned.find("Operation not permitted"), std::string::npos);
}

// What `status` reads of a spell comes through the state file whole; none is none.
TEST(StateFile, KeepsTheSpellAndTheStartsWarnings) {
  char tmpl[] = "/tmp/corvane-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  corvane::AgentState s;
  s.pid = 7;
  s.failing_what = "IP drop";
  s.failing_since_ms = 1799000000123;
  s.failing_reason = "CAP_NET_ADMIN is not in effect";
  s.failing_refused = 4;
  s.means_warnings = {"CAP_NET_RAW is not in effect"};
  ASSERT_TRUE(corvane::write_state(tmpl, s));
  corvane::AgentState r;
  ASSERT_TRUE(corvane::read_state(tmpl, r));
  EXPECT_EQ(r.failing_what, s.failing_what);
  EXPECT_EQ(r.failing_since_ms, s.failing_since_ms);
  EXPECT_EQ(r.failing_reason, s.failing_reason);
  EXPECT_EQ(r.failing_refused, 4);
  EXPECT_EQ(r.means_warnings, s.means_warnings);
  s.failing_what.clear();
  ASSERT_TRUE(corvane::write_state(tmpl, s));
  ASSERT_TRUE(corvane::read_state(tmpl, r));
  EXPECT_EQ(r.failing_what, "");
  EXPECT_EQ(r.failing_refused, 0) << "a spell's count outlived it";
  std::filesystem::remove_all(tmpl);
}

// The start's check, with the machine faked.
struct CheckCase {
  const char* name;
  int admin, raw;        // cap_in_effect's answers
  int dry_run, tool;     // 0 works
  const char* kind;      // the policy's block kind
  const char* failing;   // means_name of the means that fails, "" none
  const char* reason;    // the start of the FAILING reason
  size_t errors, warnings;
  bool dry_run_asked;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
class StartCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StartCheck, FailsOnlyForAMeansTheBlockKindNeeds) {
  const CheckCase& c = GetParam();
  bool asked = false;
  corvane::MeansProbe p;
  p.cap_in_effect = [&](int cap, std::string* why) {
    *why = "unreadable";
    return cap == CAP_NET_ADMIN ? c.admin : c.raw;
  };
  p.drop_dry_run = [&](std::string* why) {
    asked = true;
    *why = "No such file or directory";
    return c.dry_run;
  };
  p.tool_runs = [&](std::string* why) {
    *why = "Torvane --version could not be started: No such file or directory";
    return c.tool;
  };
  const corvane::MeansVerdict v = corvane::judge_means(corvane::check_means(p), c.kind);
  EXPECT_EQ(v.failing ? corvane::means_name(*v.failing) : "", std::string(c.failing));
  EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
  EXPECT_EQ(v.errors.size(), c.errors);
  EXPECT_EQ(v.warnings.size(), c.warnings);
  EXPECT_EQ(asked, c.dry_run_asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartCheck,
    ::testing::Values(
        CheckCase{"all_well_ip", 1, 1, 0, 0, "ip", "", "", 0, 0, true},
        CheckCase{"no_net_admin_ip", 0, 1, 0, 0, "ip", "IP drop", "CAP_NET_ADMIN is not in effect", 1, 0, false},
        CheckCase{"no_net_admin_card", 0, 1, 0, 0, "card", "adapter block", "CAP_NET_ADMIN", 1, 0, false},
        CheckCase{"no_net_admin_no_block", 0, 1, 0, 0, "no", "", "", 0, 1, false},
        CheckCase{"no_net_admin_no_policy", 0, 1, 0, 0, "", "", "", 0, 1, false},
        CheckCase{"no_net_raw_is_a_warning", 1, 0, 0, 0, "ip", "", "", 0, 1, true},
        CheckCase{"dry_run_refused_ip", 1, 1, -1, 0, "ip", "IP drop", "the kernel refuses the drop's rule set", 1, 0, true},
        CheckCase{"dry_run_refused_card", 1, 1, -1, 0, "card", "", "", 0, 1, true},
        CheckCase{"tool_missing_card", 1, 1, 0, -1, "card", "adapter block", "the device tool cannot be run", 1, 0, true},
        CheckCase{"tool_missing_ip", 1, 1, 0, -1, "ip", "", "", 0, 1, true},
        CheckCase{"caps_unreadable", -1, 1, 0, 0, "ip", "", "", 0, 1, true},
        CheckCase{"everything_wrong_card", 0, 0, -1, -1, "card", "adapter block", "CAP_NET_ADMIN", 2, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartCheck, TheBlockKindIsTheOnePolicyTextSets) {
  for (const auto& [text, kind] : std::vector<std::pair<std::string, std::string>>{
           {"net=internet,block=ip,audit=no,pop=once", "ip"},
           {"block=card,net=othernet,audit=no,pop=once", "card"},
           {"net=internet,block=ip,block=no,audit=no,pop=once", "no"},
           {"net=internet,block=IP,audit=no,pop=once", "no"}})  // the parser takes "IP" for nothing
    EXPECT_EQ(corvane::block_kind_of_text(text), kind) << text;
}

// The server takes a block-failed event as it takes reports: under its id, with the agent's
// identity, a kind and no records.
TEST(ServerForm, ABlockFailedEventIsAReportWithoutRecords) {
  corvane::AgentConfig cfg;
  cfg.server_url = "http://127.0.0.1:9";
  cfg.agent_id = "agent-7";
  corvane::ServerSink sink(cfg);
  EXPECT_TRUE(sink.takes(corvane::event_kind::block_failed));
  EXPECT_TRUE(sink.takes(corvane::event_kind::incident));
  EXPECT_FALSE(sink.takes(corvane::event_kind::alarm));
  corvane::OutboxEntry e;
  e.id = "0123456789abcdef0123456789abcdef";
  e.kind = corvane::event_kind::block_failed;
  e.received_ms = 42;
  // The event names the agent as it was when it happened, the host's full name among it.
  e.body = R"({"message":"the IP drop cannot be applied: x","block_kind":"ip","reason":"x",)"
           R"("agent":{"agent_id":"agent-7","host_name":"pc7.office.example"}})";
  corvane::Identity who;
  who.agent_id = "agent-7";
  who.host_name = "pc7";
  who.user_name = "alice";
  const nlohmann::json j = nlohmann::json::parse(corvane::server_event_json(e, who));
  EXPECT_EQ(j["agent"]["host_name"], "pc7.office.example");
  EXPECT_EQ(j["agent"]["user_name"], "alice");
  EXPECT_FALSE(j["event"].contains("agent")) << "the agent is said once, where a report has it";
  EXPECT_EQ(j["kind"], "block-failed");
  EXPECT_EQ(j["report_id"], e.id);
  EXPECT_EQ(j["received_ms"], 42);
  EXPECT_EQ(j["records"], nlohmann::json::array());
  EXPECT_EQ(j["agent"]["agent_id"], "agent-7");
  EXPECT_EQ(j["event"]["reason"], "x");
}

}  // namespace
