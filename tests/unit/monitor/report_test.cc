// Incident filing: the record's fields, silent repeats, concurrent equal incidents, and
// the log frame around the hand-over.
#include <thread>

#include "monitor_fixture.h"

namespace montest {
namespace {

class ReportTest : public MonitorTest {
 protected:
  // The policy comes first because the records filed later carry its pid. The records are cleared
  // last, since an accepted policy writes its own line to the shared log and the frame test
  // expects its begin line at index 0.
  void SetUp() override {
    MonitorTest::SetUp();
    set_policy("net=internet,block=ip,audit=yes_try,pop=once");
    init_audit();
    world().set_online(true);
    world().clear_records();
  }
};

TEST_F(ReportTest, TheRecordCarriesPolicyFunctionOnlineStateAndEvidence) {
  struct Case {
    bool online;
    std::string evidence;
    int expected_offline;
  };
  // Neighbouring rows must differ, or the later one would be dropped as a repeat. The second row
  // keeps the evidence but turns offline from 0 to 1; the third keeps offline at 1 but empties the
  // evidence.
  const std::vector<Case> cases = {{true, "eth0 up", 0}, {false, "eth0 up", 1}, {false, "", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.evidence + (c.online ? " online" : " offline"));
    world().set_online(c.online);
    world().clear_records();
    mgr()->report_net_out(HString(c.evidence));
    const auto reports = world().core_reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("HostSecurity", reports[0].plug_name);
    EXPECT_EQ("UnauthAccess", reports[0].cata_name);
    ASSERT_EQ(1u, reports[0].copy->size());
    const auto& r = reports[0].copy->at(0);
    EXPECT_EQ(kPid, r.mstr_pid.get_str());
    EXPECT_EQ(0x8000, r.mi_function);
    EXPECT_EQ(0, r.mi_time);
    EXPECT_EQ(c.expected_offline, r.mi_offline);
    EXPECT_TRUE(r.mb_flag);
    EXPECT_EQ(c.evidence, r.mstr_evidence.get_str());
    EXPECT_TRUE(r.mstr_user.empty());
    EXPECT_EQ(0, r.mi_level);
    // The manager keeps the filed record, and this is what the next incident is compared with.
    EXPECT_TRUE(r == mgr()->m_last_report);
  }
}

TEST_F(ReportTest, ARepeatIsDroppedSilently) {
  mgr()->report_net_out(HString("eth0 up"));
  world().clear_records();
  mgr()->report_net_out(HString("eth0 up"));
  EXPECT_TRUE(world().core_reports().empty());
  EXPECT_TRUE(world().log_texts("Quillfern").empty());
  // A different incident goes through again.
  mgr()->report_net_out(HString("eth0 down"));
  EXPECT_EQ(1u, world().core_reports().size());
}

// The first incident is remembered although the core answered 1, so filing it again does not act
// as a retry.
TEST_F(ReportTest, TheRepeatIsDroppedEvenWhenTheCoreRefused) {
  world().set_core_status(1);
  mgr()->report_net_out(HString("eth0 up"));
  mgr()->report_net_out(HString("eth0 up"));
  EXPECT_EQ(1u, world().core_reports().size());
}

TEST_F(ReportTest, TwoEqualIncidentsFromTwoThreadsGiveOneReport) {
  constexpr int kRounds = 200;
  for (int r = 0; r < kRounds; ++r) {
    // New evidence in each round means that just the twin from the same round can count as a
    // repeat.
    const HString evidence("round " + std::to_string(r));
    std::atomic<int> ready{0};
    auto file = [&] {
      // Both threads wait here until the other has arrived, so their calls overlap as closely as
      // possible. The counter and the evidence live on the stack of the round, which is why both
      // threads are joined before it ends.
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      mgr()->report_net_out(evidence);
    };
    std::thread a(file), b(file);
    a.join();
    b.join();
  }
  EXPECT_EQ(static_cast<std::size_t>(kRounds), world().core_reports().size());
  // The begin line of the frame is counted too: 200 rounds with two calls each must give 200
  // frames, so the dropped twin leaves no trace in the log.
  EXPECT_EQ(static_cast<std::size_t>(kRounds), lines_at(46, "HStringEx").size());
}

TEST_F(ReportTest, TheLogFrameSurroundsTheRecordAndPrecedesTheManagersLine) {
  mgr()->report_net_out(HString("eth0 up"));
  const auto lines = world().log_texts("Quillfern");
  const std::string label = "UnauthorizedAccessReport_Local::report Internet";
  const std::string dollars(29, '$');
  const std::string begin = "[2][HStringEx:46] " + dollars + " policy begin " + label + ", size 1";
  const std::string index = "[2][HStringEx:50] " + label + " :0";
  const std::string end = "[2][HStringEx:54] " + dollars + " policy end " + label + ", size 1";
  // Five is the least that can pass: begin, index, one line of the record, end and the manager's
  // line.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(begin, lines[0]);
  EXPECT_EQ(index, lines[1]);
  // The record's own lines, then the end, then the manager.
  std::size_t e = 2;
  while (e < lines.size() && lines[e] != end) ++e;
  ASSERT_LT(e, lines.size());
  EXPECT_GT(e, 2u) << "the record wrote nothing of its own";
  ASSERT_LT(e + 1, lines.size());
  // This compares just the start of the line, so what follows the fixed words may vary.
  EXPECT_EQ(0u, lines[e + 1].rfind("[2][HAuditReportMgr:115] HAuditReportMgr::report OLD", 0));
}

}  // namespace
}  // namespace montest
