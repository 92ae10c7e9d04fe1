// Enforcement: the IP-data block and its repeat rule, the release, the adapter block with
// its single winner, its marker, its incidents and the check-in; the "no" kind.
#include <thread>

#include "monitor_fixture.h"
#include "platform/HEnvironment.h"
#include "platform/HUtil.h"

namespace montest {
namespace {

class EnforceTest : public MonitorTest {
 protected:
  void start(const std::string& policy) {
    set_policy(policy);
    init_audit();
    world().set_online(true);
    mgr()->init();
    world().clear_records();
  }
  static int core_reports() { return static_cast<int>(world().core_reports().size()); }
};

// ---- the "ip" kind ----

struct ControlStep {
  std::int64_t advance_s;  // negative: the clock is set back
  bool release;
  int expected_rc;
  const char* expected_sent;  // first argument of the command, "" when nothing is sent
};

TEST_F(EnforceTest, ControlIpDataSendsEachTransitionOnceAndRepeatsABlockHourly) {
  start("net=internet,block=ip,audit=no,pop=once");
  const std::vector<ControlStep> steps = {
      {0, true, -1, ""},       // nothing blocked yet
      {0, false, 0, "28800"},  // first block
      {3600, false, -2, ""},   // exactly an hour: too soon
      {1, false, 0, "28800"},  // more than an hour: sent again
      {-10, false, -2, ""},    // clock set back: too soon as well
      {0, true, 0, "0"},       // release
      {0, true, -1, ""},       // already open
      {0, false, 0, "28800"},  // a block after a release goes at once
  };
  int index = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (s.advance_s > 0) world().advance(s.advance_s * 1000);
    if (s.advance_s < 0) world().set_back(-s.advance_s * 1000);
    world().clear_records();
    EXPECT_EQ(s.expected_rc, mgr()->control_ip_data(s.release));
    std::vector<std::string> expected;
    if (*s.expected_sent)
      expected.push_back(std::string("msg_network_control(") + s.expected_sent + ",2,)");
    EXPECT_EQ(expected, call_texts());
  }
}

// Level-1 lines of the monitor that start with text.
int failure_lines(int line, const std::string& text) {
  const std::string head = "[1][HSuperNetoutMgr:" + std::to_string(line) + "] " + text;
  int n = 0;
  for (const auto& t : world().log_texts("Quillfern")) n += t.rfind(head, 0) == 0;
  return n;
}

const std::string kRefusedOpen =
    "Find abnormal Network Connection, but the host refused to Disable All IP data, the network "
    "stays open !!!!";
const std::string kRefusedRenew =
    "Find abnormal Network Connection, but the host refused to renew the IP data block, which "
    "holds only as long as the host keeps the one taken before !!!!";

TEST_F(EnforceTest, ARefusedNetworkControlLeavesTheIpDataStateForTheNextDetection) {
  start("net=internet,block=ip,audit=no,pop=once");
  const std::string line315 = "Find abnormal Network Connection, so Disable All IP data !!!!";
  world().push_network_control_result(5);
  mgr()->enforce_net_out();
  EXPECT_EQ(1u, calls("msg_network_control").size());
  EXPECT_TRUE(lines_at(315).empty());
  EXPECT_EQ(0, count(netout_msgs(), line315));
  EXPECT_EQ(1, failure_lines(298, "msg_network_control 28800 refused by the host, ret 5"));
  EXPECT_TRUE(mgr()->mb_ip_data_open);
  // The machine is open: the detection is told all the same.
  EXPECT_EQ(std::vector<std::string>{kRefusedOpen}, lines_at(313));
  EXPECT_EQ(1u, calls("pop_alarm_message").size());

  // The next detection, a second later, tries again; the host takes it this time.
  world().advance(1000);
  world().clear_records();
  mgr()->enforce_net_out();
  EXPECT_EQ(1u, calls("msg_network_control").size());
  EXPECT_EQ(std::vector<std::string>{line315}, lines_at(315));
  EXPECT_FALSE(mgr()->mb_ip_data_open);
  EXPECT_TRUE(calls("pop_alarm_message").empty());

  // A refused release leaves the block in force, and is tried again too.
  world().push_network_control_result(-1);
  EXPECT_EQ(-3, mgr()->control_ip_data(true));
  EXPECT_FALSE(mgr()->mb_ip_data_open);
  EXPECT_EQ(0, mgr()->control_ip_data(true));
  EXPECT_TRUE(mgr()->mb_ip_data_open);
}

// A spell of refused drops is told once, at its first detection: its own line, the
// snapshot, the alarm and the incident. Each detection still asks for the drop. A drop
// taken ends the spell with line 315 alone; a pass without outreach, or a detection that
// asks for no drop, ends it so that the next refusal is told again.
struct SpellStep {
  const char* what;
  const char* policy;  // set before the step; nullptr: unchanged
  bool detect;         // false: a probe pass without outreach
  int host_rc;         // the host's answer to every command of the step (0: taken)
  std::int64_t advance_s;
  int commands;              // msg_network_control calls
  const std::string* refusal;  // the expected line 313, nullptr for none
  bool line315;
  int snaps, alarms, reports;
};

TEST_F(EnforceTest, ARefusedDropIsToldOnceForEachSpellOfRefusals) {
  const char* const ip = "net=internet,block=ip,audit=yes_try,pop=once";
  start(ip);
  const std::string line315 = "Find abnormal Network Connection, so Disable All IP data !!!!";
  const std::vector<SpellStep> steps = {
      {"the first refusal is told", nullptr, true, 5, 1, 1, &kRefusedOpen, false, 1, 1, 1},
      {"the next refusal asks again, nothing more", nullptr, true, 5, 1, 1, nullptr, false, 0, 0,
       0},
      {"the drop taken ends the spell with 315 alone", nullptr, true, 0, 1, 1, nullptr, true, 0,
       0, 0},
      {"a repeat within the hour sends nothing", nullptr, true, 0, 1, 0, nullptr, false, 0, 0, 0},
      {"a pass without outreach lifts the drop", nullptr, false, 0, 1, 1, nullptr, false, 0, 0, 0},
      {"a new spell is told", nullptr, true, 7, 1, 1, &kRefusedOpen, false, 1, 1, 1},
      {"a pass without outreach ends it", nullptr, false, 0, 1, 0, nullptr, false, 0, 0, 0},
      {"so the next refusal is a new spell", nullptr, true, 7, 1, 1, &kRefusedOpen, false, 1, 1,
       1},
      {"taken", nullptr, true, 0, 1, 1, nullptr, true, 0, 0, 0},
      {"the hourly renewal refused is told", nullptr, true, 5, 3601, 1, &kRefusedRenew, false, 1,
       1, 1},
      {"refused again", nullptr, true, 5, 1, 1, nullptr, false, 0, 0, 0},
      {"the renewal taken", nullptr, true, 0, 1, 1, nullptr, true, 0, 0, 0},
      {"lifted", nullptr, false, 0, 1, 1, nullptr, false, 0, 0, 0},
      {"refused under ip", nullptr, true, 5, 1, 1, &kRefusedOpen, false, 1, 1, 1},
      {"a detection under no asks for no drop", "net=internet,block=no,audit=yes_try,pop=once",
       true, 5, 1, 0, nullptr, false, 1, 0, 1},
      {"back under ip: the refusal is told again", ip, true, 5, 1, 1, &kRefusedOpen, false, 1, 1,
       1},
      {"lifted (nothing to lift)", nullptr, false, 0, 1, 0, nullptr, false, 0, 0, 0},
      {"audit no: told without an incident", "net=internet,block=ip,audit=no,pop=once", true, 5,
       1, 1, &kRefusedOpen, false, 1, 1, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.policy) set_policy(s.policy);
    world().advance(s.advance_s * 1000);
    world().clear_records();
    // Every told incident is a new one; the repeat rule of the reporting is not at stake.
    mgr()->m_last_report = UnauthorizedAccessReport_Local();
    world().set_network_control_result(s.host_rc);
    if (s.detect)
      mgr()->enforce_net_out();
    else
      mgr()->release_net_out();
    world().set_network_control_result(0);

    EXPECT_EQ(s.commands, static_cast<int>(calls("msg_network_control").size()));
    EXPECT_EQ(s.host_rc ? s.commands : 0, failure_lines(298, "msg_network_control "));
    const std::vector<std::string> refusal =
        s.refusal ? std::vector<std::string>{*s.refusal} : std::vector<std::string>{};
    EXPECT_EQ(refusal, lines_at(313));
    if (s.refusal) {
      EXPECT_EQ(1, count(netout_msgs(), *s.refusal));
    }
    EXPECT_EQ(s.line315 ? 1u : 0u, lines_at(315).size());
    EXPECT_EQ(s.snaps, static_cast<int>(lines_at(198).size()));
    EXPECT_EQ(s.alarms, static_cast<int>(calls("pop_alarm_message").size()));
    EXPECT_EQ(s.reports, core_reports());
  }
}

// Concurrent detections that the host all refuses: each asks, one tells.
TEST_F(EnforceTest, ConcurrentRefusedDetectionsTellTheSpellOnce) {
  start("net=internet,block=ip,audit=yes_try,pop=once");
  world().set_network_control_result(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([] { mgr()->enforce_net_out(); });
  for (auto& th : threads) th.join();
  world().set_network_control_result(0);
  EXPECT_EQ(8u, calls("msg_network_control").size());
  EXPECT_EQ(1u, lines_at(313).size());
  EXPECT_EQ(1u, lines_at(198).size());
  EXPECT_EQ(1u, calls("pop_alarm_message").size());
  EXPECT_EQ(1, core_reports());

  // One of them taken later ends the spell with line 315 alone.
  world().clear_records();
  mgr()->enforce_net_out();
  EXPECT_EQ(1u, lines_at(315).size());
  EXPECT_TRUE(lines_at(198).empty());
}

// The wall clock set back while a block is in force (minutes or days): the block is
// asserted again an hour after the change, not only when the old time comes back.
TEST_F(EnforceTest, HourlyReassertionSurvivesAWallClockSetBack) {
  for (const std::int64_t back_s : {600LL, 30LL * 86400}) {
    SCOPED_TRACE(back_s);
    start("net=internet,block=ip,audit=no,pop=once");
    mgr()->mb_first_control = true;
    mgr()->mb_ip_data_open = true;
    ASSERT_EQ(0, mgr()->control_ip_data(false));
    world().advance(1000);
    world().shift_wall_clock(-back_s * 1000);
    EXPECT_EQ(-2, mgr()->control_ip_data(false));  // too soon, counted from now on
    world().advance(3600 * 1000);
    EXPECT_EQ(-2, mgr()->control_ip_data(false));
    world().advance(1000);
    world().clear_records();
    EXPECT_EQ(0, mgr()->control_ip_data(false));
    EXPECT_EQ(1u, calls("msg_network_control").size());
  }
}

TEST_F(EnforceTest, ControlIpDataConcurrentBlocksSendOnce) {
  start("net=internet,block=ip,audit=no,pop=once");
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (mgr()->control_ip_data(false) == 0) ++sent;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(1, sent.load());
  EXPECT_EQ(1u, calls("msg_network_control").size());
}

TEST_F(EnforceTest, IpBlockLogsSnapsPopsAndReportsThenRepeatsOnlyAfterAnHour) {
  start("net=internet,block=ip,audit=yes_try,pop=repeat");
  const std::string line315 = "Find abnormal Network Connection, so Disable All IP data !!!!";

  mgr()->enforce_net_out();
  EXPECT_EQ((std::vector<std::string>{"msg_network_control(28800,2,)", "pmm_set_repop(4)",
                                      "pop_alarm_message(" + kAlarmMsg + "," + kTitle + ",4)"}),
            call_texts());
  EXPECT_EQ(std::vector<std::string>{line315}, lines_at(315));
  EXPECT_EQ(1, count(netout_msgs(), line315));
  EXPECT_EQ(1u, lines_at(198).size());
  EXPECT_EQ(1, core_reports());

  // Within the hour: nothing at all.
  world().advance(3600 * 1000);
  world().clear_records();
  mgr()->enforce_net_out();
  EXPECT_TRUE(world().host_calls().empty());
  EXPECT_TRUE(world().log_texts("Quillfern").empty());
  EXPECT_TRUE(world().log_texts("NetOut").empty());

  // Past the hour: block, line, snapshot and alarm again; the equal incident is dropped.
  world().advance(1000);
  mgr()->enforce_net_out();
  EXPECT_EQ((std::vector<std::string>{"msg_network_control(28800,2,)", "pmm_set_repop(4)",
                                      "pop_alarm_message(" + kAlarmMsg + "," + kTitle + ",4)"}),
            call_texts());
  EXPECT_EQ(1u, lines_at(315).size());
  EXPECT_EQ(1u, lines_at(198).size());
  EXPECT_EQ(0, core_reports());
}

TEST_F(EnforceTest, IpBlockWithAuditNoFilesNothing) {
  start("net=internet,block=ip,audit=no,pop=once");
  mgr()->enforce_net_out();
  EXPECT_EQ(1u, calls("msg_network_control").size());
  EXPECT_EQ(0, core_reports());
  EXPECT_TRUE(lines_at(46, "HStringEx").empty());
}

TEST_F(EnforceTest, ReleaseLiftsTheBlockAndTheNextDetectionBlocksAtOnce) {
  start("net=internet,block=ip,audit=no,pop=repeat");
  // Nothing blocked: no command, but the alarm kinds are still withdrawn.
  mgr()->release_net_out();
  EXPECT_EQ((std::vector<std::string>{"pmm_set_can_close(6)", "pmm_cancel_repop(4)"}),
            call_texts());

  mgr()->enforce_net_out();
  world().clear_records();
  mgr()->release_net_out();
  EXPECT_EQ((std::vector<std::string>{"msg_network_control(0,2,)", "pmm_set_can_close(6)",
                                      "pmm_cancel_repop(4)", "pop_msg(" + kNotice + ",5)"}),
            call_texts());

  world().clear_records();
  mgr()->enforce_net_out();
  EXPECT_EQ(1u, calls("msg_network_control").size());
  EXPECT_EQ("28800", calls("msg_network_control")[0].args[0]);
}

TEST_F(EnforceTest, ARefusedReleaseKeepsTheAlarmUntilTheHostTakesIt) {
  start("net=internet,block=ip,audit=no,pop=repeat");
  mgr()->enforce_net_out();
  ASSERT_TRUE(gb_alarm_popped.load());
  world().clear_records();
  world().push_network_control_result(7);
  mgr()->release_net_out();
  EXPECT_EQ(std::vector<std::string>{"msg_network_control(0,2,)"}, call_texts());
  EXPECT_TRUE(gb_alarm_popped.load());
  EXPECT_FALSE(mgr()->mb_ip_data_open);

  world().clear_records();
  mgr()->release_net_out();
  EXPECT_EQ((std::vector<std::string>{"msg_network_control(0,2,)", "pmm_set_can_close(6)",
                                      "pmm_cancel_repop(4)", "pop_msg(" + kNotice + ",5)"}),
            call_texts());
}

TEST_F(EnforceTest, ReleaseDoesNothingOutsideTheIpKind) {
  for (const char* policy :
       {"net=internet,block=card,audit=no,pop=once", "net=internet,block=no,audit=no,pop=once"}) {
    SCOPED_TRACE(policy);
    start(policy);
    gb_alarm_popped = true;
    mgr()->release_net_out();
    EXPECT_TRUE(world().host_calls().empty());
    EXPECT_TRUE(gb_alarm_popped.load());
  }
}

// ---- the "no" kind ----

TEST_F(EnforceTest, NoKindSnapsAndReportsWithoutBlockOrAlarm) {
  struct Case {
    const char* policy;
    int expected_reports;
  };
  const std::vector<Case> cases = {{"net=internet,block=no,audit=yes_later,pop=always", 1},
                                   {"net=internet,block=no,audit=yes_try,pop=repeat", 1},
                                   {"net=internet,block=no,audit=no,pop=once", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    start(c.policy);
    mgr()->m_last_report = UnauthorizedAccessReport_Local();
    gb_alarm_popped = false;
    mgr()->enforce_net_out();
    EXPECT_TRUE(call_texts().empty());
    EXPECT_FALSE(gb_alarm_popped.load());
    EXPECT_EQ(c.expected_reports, core_reports());
    EXPECT_EQ(1u, lines_at(198).size());
    EXPECT_EQ(1u, lines_at(217).size());
    EXPECT_TRUE(lines_at(315).empty());
    EXPECT_TRUE(lines_at(345).empty());
    EXPECT_TRUE(world().process_runs().empty());
  }
}

// ---- the "card" kind ----

class NicBlockTest : public EnforceTest {
 protected:
  static void enforce_on_monitor_like_thread() {
    world().start_thread([] { mgr()->enforce_net_out(); });
  }
  static int marker_sets() {
    int n = 0;
    for (const auto& w : world().reg_writes()) n += (w.op == "set" && w.name == "snm_findnc");
    return n;
  }
};

TEST_F(NicBlockTest, OneOfEightConcurrentCallersHoldsTheBlock) {
  start("net=internet,block=card,audit=no,pop=once");
  const std::string now = HTimeHelper::get_now().get_str();
  const std::int64_t t0 = world().time_ms();
  for (int t = 0; t < 8; ++t) enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());

  EXPECT_TRUE(mgr()->mb_nic_blocking.load());
  EXPECT_TRUE(mgr()->mb_stop.load());
  EXPECT_EQ(
      std::vector<std::string>{"Find abnormal Network Connection, so Disable All Network !!!!"},
      lines_at(345));
  EXPECT_EQ(1,
            count(netout_msgs(), "Find abnormal Network Connection, so Disable All Network !!!!"));
  EXPECT_EQ(1, marker_sets());
  std::string marker;
  ASSERT_TRUE(world().reg_value(kKey, "snm_findnc", marker));
  EXPECT_EQ(now, marker);
  EXPECT_EQ(1u, calls("pop_alarm_message").size());

  // One disable run every 2000 ms, always from the executable's folder.
  world().advance(12000);
  const auto runs = runs_of(kDisableCmd);
  ASSERT_EQ(7u, runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(t0 + 2000 * static_cast<std::int64_t>(i), runs[i].at_ms);
    EXPECT_EQ(world().exe_dir(), runs[i].workdir);
  }
  EXPECT_EQ(world().process_runs().size(), runs.size());
  EXPECT_EQ(1u, lines_at(345).size());
  EXPECT_EQ(8, world().sleeping_threads());
}

TEST_F(NicBlockTest, AResumedBlockKeepsItsMarker) {
  world().reg_preset(kKey, "snm_findnc", "2025-12-31 10:00:00");
  start("net=internet,block=card,audit=no,pop=once");
  EXPECT_EQ("2025-12-31 10:00:00", mgr()->mstr_net_out_time.get_str());
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  world().advance(4000);
  EXPECT_EQ(0, marker_sets());
  std::string marker;
  ASSERT_TRUE(world().reg_value(kKey, "snm_findnc", marker));
  EXPECT_EQ("2025-12-31 10:00:00", marker);
  EXPECT_EQ(3u, runs_of(kDisableCmd).size());
  EXPECT_EQ(1u, lines_at(345).size());
}

// yes_try files once before disabling; yes_later after every disable run (a changed
// online state makes the second incident differ from the first); no files nothing.
struct AuditCase {
  const char* name;
  const char* policy;
  int reports_before_first_poll;
  int reports_after_second_run;
};
void PrintTo(const AuditCase& c, std::ostream* os) { *os << c.policy; }

class NicBlockAuditTest : public NicBlockTest, public ::testing::WithParamInterface<AuditCase> {};

TEST_P(NicBlockAuditTest, IncidentsFollowTheAuditKind) {
  const AuditCase& c = GetParam();
  start(c.policy);
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(c.reports_before_first_poll, core_reports());
  EXPECT_EQ(1u, runs_of(kDisableCmd).size());

  world().set_online(false);
  world().advance(2000);
  EXPECT_EQ(2u, runs_of(kDisableCmd).size());
  EXPECT_EQ(c.reports_after_second_run, core_reports());
  if (c.reports_after_second_run == 2) {
    const auto reports = world().core_reports();
    EXPECT_EQ(0, reports[0].copy->at(0).mi_offline);
    EXPECT_EQ(1, reports[1].copy->at(0).mi_offline);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AuditKinds, NicBlockAuditTest,
    ::testing::Values(AuditCase{"yes_try", "net=internet,block=card,audit=yes_try,pop=once", 1, 1},
                      AuditCase{"yes_later", "net=internet,block=card,audit=yes_later,pop=once", 1,
                                2},
                      AuditCase{"no", "net=internet,block=card,audit=no,pop=once", 0, 0}),
    [](const ::testing::TestParamInfo<AuditCase>& info) { return std::string(info.param.name); });

TEST_F(NicBlockTest, CheckInEnablesFourTimesWithdrawsAndFlushes) {
  start("net=internet,block=card,audit=yes_try,pop=always");
  world().set_core_status(1);  // the core refuses: the incident waits in the queue
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  ASSERT_EQ(1, core_reports());
  world().advance(3000);  // one poll with the marker still there
  EXPECT_EQ(2u, runs_of(kDisableCmd).size());

  ASSERT_EQ(world().reg_delete(kKey, "snm_findnc"), pal::RegStatus::found);
  world().set_core_status(0);
  world().clear_records();
  const std::int64_t poll = world().time_ms() + 1000;
  world().advance(1000);

  const std::string line373 =
      "Administrator check in, so enable all network now, will try 4 times to insure it";
  EXPECT_EQ(std::vector<std::string>{line373}, lines_at(373));
  EXPECT_EQ(1, count(netout_msgs(), line373));
  // The ungated withdrawal shows the notice whatever the flag says.
  EXPECT_EQ((std::vector<std::string>{"pmm_set_can_close(6)", "pmm_cancel_repop(4)",
                                      "pop_msg(" + kNotice + ",5)"}),
            call_texts());

  world().advance(20000);
  const auto runs = runs_of(kEnableCmd);
  ASSERT_EQ(4u, runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(poll + 5000 * static_cast<std::int64_t>(i), runs[i].at_ms);
    EXPECT_EQ(world().exe_dir(), runs[i].workdir);
  }
  EXPECT_TRUE(runs_of(kDisableCmd).empty());
  EXPECT_EQ(4u, lines_at(82).size());
  for (const auto& l : lines_at(82)) EXPECT_NE(std::string::npos, l.find(kEnableCmd));

  // The queued incident went out right after the last enable run.
  const auto reports = world().core_reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0, reports[0].status);
  EXPECT_EQ(runs[3].at_ms, reports[0].at_ms);

  // Then the thread only idles.
  world().clear_records();
  world().advance(60000);
  EXPECT_TRUE(world().process_runs().empty());
  EXPECT_TRUE(module_lines().empty());
  EXPECT_TRUE(mgr()->mb_nic_blocking.load());
}

TEST_F(NicBlockTest, TheFlushWaitsForThePolicyLock) {
  start("net=internet,block=card,audit=yes_try,pop=once");
  world().set_core_status(1);
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  ASSERT_EQ(world().reg_delete(kKey, "snm_findnc"), pal::RegStatus::found);
  world().set_core_status(0);
  world().advance(2000);  // the check-in and the first enable run
  ASSERT_EQ(1u, runs_of(kEnableCmd).size());

  HPalGlobal::ins()->m_mutex.lock();
  std::thread clock([] { world().advance(16000); });
  ASSERT_TRUE(world().wait_for([] { return runs_of(kEnableCmd).size() == 4u; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, core_reports());  // only the refused offer so far
  HPalGlobal::ins()->m_mutex.unlock();
  clock.join();
  ASSERT_EQ(2, core_reports());
  EXPECT_EQ(0, world().core_reports()[1].status);
}

// The marker removed right after it was written is a check-in at the first poll.
TEST_F(NicBlockTest, AMarkerRemovedRightAfterTheBlockBeganEndsItAtTheFirstPoll) {
  start("net=internet,block=card,audit=no,pop=once");
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  ASSERT_EQ(world().reg_delete(kKey, "snm_findnc"), pal::RegStatus::found);
  world().advance(2000);
  EXPECT_EQ(1u, runs_of(kDisableCmd).size());
  EXPECT_EQ(1u, lines_at(373).size());
  EXPECT_EQ(1u, runs_of(kEnableCmd).size());
}

TEST_F(NicBlockTest, AnUnreadableMarkerKeepsTheBlock) {
  start("net=internet,block=card,audit=no,pop=once");
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  world().faults().add(
      {.call = "reg_get", .when = pal::sim::FaultOs::registry_at(kKey, "snm_findnc")});
  world().advance(8000);
  EXPECT_EQ(5u, runs_of(kDisableCmd).size());
  EXPECT_TRUE(runs_of(kEnableCmd).empty());
  EXPECT_TRUE(lines_at(373).empty());
  EXPECT_EQ(1, failure_lines(366, "snm_findnc cannot be read (registry store failed)"));

  // The store answers again and the administrator has checked in meanwhile.
  world().faults().clear_call("reg_*");
  ASSERT_EQ(world().reg_delete(kKey, "snm_findnc"), pal::RegStatus::found);
  world().advance(2000);
  EXPECT_EQ(1u, lines_at(373).size());
  EXPECT_EQ(1u, runs_of(kEnableCmd).size());
}

TEST_F(NicBlockTest, AMarkerWriteThatFailsIsLoggedAndRetriedAtTheNextPoll) {
  start("net=internet,block=card,audit=no,pop=once");
  world().faults().add(
      {.call = "reg_set", .when = pal::sim::FaultOs::registry_at(kKey, "snm_findnc"), .times = 2});
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  std::string marker;
  EXPECT_FALSE(world().reg_value(kKey, "snm_findnc", marker));
  EXPECT_EQ(1, failure_lines(349, "snm_findnc cannot be written"));
  world().advance(2000);  // the second write fails as well
  EXPECT_EQ(2, failure_lines(349, "snm_findnc cannot be written"));
  EXPECT_FALSE(world().reg_value(kKey, "snm_findnc", marker));
  world().advance(2000);
  EXPECT_TRUE(world().reg_value(kKey, "snm_findnc", marker));
  EXPECT_EQ(3, marker_sets());
  world().advance(6000);  // the block holds throughout
  EXPECT_EQ(6u, runs_of(kDisableCmd).size());
  EXPECT_TRUE(runs_of(kEnableCmd).empty());
  EXPECT_TRUE(lines_at(373).empty());
}

// Present when the thread started, removed before the block began: the block writes the
// marker again instead of taking the stale copy, and holds.
TEST_F(NicBlockTest, TheMarkerIsDecidedOnTheRegistryWhenTheBlockBegins) {
  world().reg_preset(kKey, "snm_findnc", "2025-12-31 10:00:00");
  start("net=internet,block=card,audit=no,pop=once");
  ASSERT_EQ("2025-12-31 10:00:00", mgr()->mstr_net_out_time.get_str());
  ASSERT_EQ(world().reg_delete(kKey, "snm_findnc"), pal::RegStatus::found);
  const std::string now = HTimeHelper::get_now().get_str();
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(1, marker_sets());
  std::string marker;
  ASSERT_TRUE(world().reg_value(kKey, "snm_findnc", marker));
  EXPECT_EQ(now, marker);
  world().advance(6000);
  EXPECT_EQ(4u, runs_of(kDisableCmd).size());
  EXPECT_TRUE(lines_at(373).empty());
}

// A device tool that keeps failing during the block: the detection is told as ever, the
// tool runs at every poll, and its failure is a level-1 line once for each spell, its
// recovery a level-2 line.
struct ToolFailure {
  const char* name;
  pal::sim::ProgramScript script;
  std::int64_t run_ms;  // how long a failed run takes
  const char* why;
};
void PrintTo(const ToolFailure& c, std::ostream* os) { *os << c.name; }

pal::sim::ProgramScript failing_tool(int error, unsigned exit_code, bool hang) {
  pal::sim::ProgramScript script;
  script.error = error;
  script.exit_code = exit_code;
  script.hang = hang;
  return script;
}

class NicToolFailureTest : public NicBlockTest, public ::testing::WithParamInterface<ToolFailure> {
};

TEST_P(NicToolFailureTest, AFailingDisableIsSaidOnceForEachSpellAndItsRecovery) {
  const ToolFailure& c = GetParam();
  const std::string failed = std::string("Torvane.exe disable failed (") + c.why +
                             "), the network adapters may stay enabled, tried again at every "
                             "poll: cmd [" + kDisableCmd + "]";
  start("net=internet,block=card,audit=yes_try,pop=once");
  world().set_program("Torvane.exe", c.script);
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(1u, lines_at(345).size());
  EXPECT_EQ(1u, lines_at(198).size());
  EXPECT_EQ(1u, calls("pop_alarm_message").size());
  EXPECT_EQ(1, core_reports());

  // Four failed runs, one every poll, one line.
  world().advance(3 * (2000 + c.run_ms) + c.run_ms);
  EXPECT_EQ(4u, runs_of(kDisableCmd).size());
  EXPECT_EQ(1, failure_lines(76, failed));

  world().set_program("Torvane.exe", pal::sim::ProgramScript{});
  world().advance(2000);
  EXPECT_EQ(5u, runs_of(kDisableCmd).size());
  EXPECT_EQ(std::vector<std::string>{"Torvane.exe disable works again, after 4 failed run(s)"},
            lines_at(78));
  world().advance(4000);
  EXPECT_EQ(7u, runs_of(kDisableCmd).size());
  EXPECT_EQ(1u, lines_at(78).size());

  // A new spell is said again.
  world().set_program("Torvane.exe", c.script);
  world().advance(2000 + c.run_ms);
  EXPECT_EQ(2, failure_lines(76, failed));
  EXPECT_TRUE(lines_at(373).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NicToolFailureTest,
    ::testing::Values(
        ToolFailure{"not_started", failing_tool(2, 0, false), 0, "could not be started, error 2"},
        ToolFailure{"exit_code", failing_tool(0, 3, false), 0, "exit code 3"},
        ToolFailure{"killed", failing_tool(0, 0, true), pal::kDefaultRunTimeoutMs,
                    "killed at its deadline"}),
    [](const ::testing::TestParamInfo<ToolFailure>& info) { return std::string(info.param.name); });

TEST_F(NicBlockTest, AFailingEnableAfterTheCheckInIsSaidOnceAndItsRecovery) {
  start("net=internet,block=card,audit=no,pop=once");
  enforce_on_monitor_like_thread();
  ASSERT_TRUE(world().settle());
  world().set_program("Torvane.exe", failing_tool(0, 1, false));
  ASSERT_EQ(world().reg_delete(kKey, "snm_findnc"), pal::RegStatus::found);
  world().advance(2000);  // the check-in and the first enable run
  world().advance(5000);
  ASSERT_EQ(2u, runs_of(kEnableCmd).size());
  EXPECT_EQ(1, failure_lines(86, "Torvane.exe enable failed (exit code 1), the network adapters "
                                 "may stay disabled: cmd [" + kEnableCmd + "]"));
  // The disable runs before the check-in worked: nothing said of them.
  EXPECT_EQ(0, failure_lines(76, ""));
  EXPECT_TRUE(lines_at(78).empty());

  world().set_program("Torvane.exe", pal::sim::ProgramScript{});
  world().advance(10000);
  ASSERT_EQ(4u, runs_of(kEnableCmd).size());
  EXPECT_EQ(std::vector<std::string>{"Torvane.exe enable works again, after 2 failed run(s)"},
            lines_at(88));
  EXPECT_EQ(1, failure_lines(86, ""));
  EXPECT_EQ(4u, lines_at(82).size());
}

}  // namespace
}  // namespace montest
