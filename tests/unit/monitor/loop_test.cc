// The monitor thread: start-up, the waits, online and offline periods, the detection
// cycle, the resumed block, and the stop points. Each case starts the one monitor of its
// process, so every case is a test of its own.
#include <thread>

#include "entry/HPluPalisade.h"
#include "monitor_fixture.h"
#include "platform/HRegistry.h"
#include "probes/HTestNetCommBytes.h"

namespace montest {
namespace {

const std::string kStop = "HSuperNetoutMgr stop";
const std::string kReady = "mstr_ice_gateway_mac ready";
const char* const kQuietPolicy = "net=othernet,block=no,audit=no,pop=once";

class LoopTest : public MonitorTest {
 protected:
  static void start_monitor() {
    mgr()->start(0).detach();
    ASSERT_TRUE(world().settle());
  }
  static void preset_gateway() {
    world().reg_preset(kKey, "snm_local_me", kLocalMac);
    world().reg_preset(kKey, "snm_gate_me", kGateMac);
  }
  static bool has_line(const std::string& text) {
    for (const auto& t : world().log_texts("Quillfern")) {
      if (t == text) return true;
    }
    return false;
  }

  // Offline behind another gateway: one cycle of three checks and their 2000 ms pauses
  // arms the traffic probe.
  void arm_behind_another_gateway() {
    set_policy(kQuietPolicy);
    preset_gateway();
    world().set_adapters({adapter("eth0", kLocalMac, kLocalIp, kGateIp)});
    world().set_link_mac(kLocalMac);
    world().set_arp_table({{kGateIp, kOtherGateMac, "eth0"}});
    start_monitor();
    world().advance(6000);
  }

  // The monitor thread starts the server probe, then the ping probe (threads are numbered
  // in start order; each probe's first line comes from its own thread).
  void expect_probes_started_in_order() {
    auto started_as = [&](const std::string& text) {
      for (const auto& l : world().log_lines("Quillfern"))
        if (l.text == text) return l.thread_id;
      return -2;
    };
    const int monitor = started_as("[2][HSuperNetoutMgr:623] HSuperNetoutMgr start");
    const int server = started_as("[2][HTestOurJboss:195] HTestOurJboss start");
    const int ping = started_as("[2][HTestCanPing:56] HTestCanPing start");
    EXPECT_GE(monitor, 0);
    EXPECT_LT(monitor, server);
    EXPECT_LT(server, ping);
  }
};

TEST_F(LoopTest, StartReadsTheRegistryStartsTheProbesAndWaitsForAPolicy) {
  preset_gateway();
  // The gateway as the store writes it: read back decoded.
  world().reg_preset(kKey, "snm_gate_me", HRegConfigMgr::encode(HString(kGateMac)).get_str());
  office_network();
  start_monitor();

  const auto lines = module_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("[2][HSuperNetoutMgr:623] HSuperNetoutMgr start", lines[0]);
  EXPECT_EQ("[2][HSuperNetoutMgr:821] init, mstr_ice_local_mac " + kLocalMac +
                ", mstr_ice_gateway_mac " + kGateMac + ", mstr_net_out_time ",
            lines[1]);
  std::vector<std::string> reads;
  for (const auto& op : world().reg_ops()) {
    if (op.op == "get") reads.push_back(op.name);
  }
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{"snm_local_me", "snm_gate_me", "snm_findnc"}),
            std::vector<std::string>(reads.begin(), reads.begin() + 3));
  expect_probes_started_in_order();

  world().advance(10000);
  EXPECT_TRUE(lines_at(664).empty());

  // The wait polls every 1000 ms; a persisted gateway needs no online period.
  set_policy(kQuietPolicy);
  world().advance(1000);
  EXPECT_EQ(std::vector<std::string>{kReady}, lines_at(664));
}

TEST_F(LoopTest, TheGatewayIsLearnedOnlyWhileOnline) {
  set_policy(kQuietPolicy);
  office_network();
  start_monitor();
  world().advance(20000);
  EXPECT_EQ(2u, module_lines().size());  // the start and init lines only
  EXPECT_TRUE(lines_at(664).empty());
  EXPECT_TRUE(world().reg_writes().empty());
  EXPECT_TRUE(world().arp_requests().empty());

  world().set_online(true);
  world().advance(2000);
  EXPECT_EQ(std::vector<std::string>{"get_mac_info ok, mstr_ice_local_mac " + kLocalMac +
                                     ", mstr_ice_gateway_mac " + kGateMac},
            lines_at(523));
  EXPECT_EQ(std::vector<std::string>{kReady}, lines_at(664));

  // Online periods keep the record current every 2000 ms, silently while nothing changes.
  world().advance(6000);
  EXPECT_EQ(1u, lines_at(523).size());
  world().set_arp_table({{kGateIp, kOtherGateMac, "eth0"}});
  world().advance(2000);
  ASSERT_EQ(2u, lines_at(523).size());
  EXPECT_EQ(kOtherGateMac, mgr()->mstr_ice_gateway_mac.get_str());
}

TEST_F(LoopTest, OneOfflineLinePerOfflinePeriod) {
  set_policy(kQuietPolicy);
  preset_gateway();
  office_network();
  world().set_online(true);
  start_monitor();
  world().advance(6000);
  EXPECT_TRUE(lines_at(698).empty());

  world().set_online(false);
  world().advance(2000);
  EXPECT_EQ(1u, lines_at(698).size());
  world().advance(20000);
  EXPECT_EQ(1u, lines_at(698).size());

  world().set_online(true);
  world().advance(20000);
  EXPECT_EQ(1u, lines_at(698).size());
  world().set_online(false);
  world().advance(4000);
  EXPECT_EQ(2u, lines_at(698).size());
}

struct CycleCase {
  const char* name;
  std::vector<pal::ArpEntry> table;  // empty: the gateway cannot be resolved
  int move_at_check;                 // the counter moves just before this check; 0: never
  std::uint32_t stats_error;
  int expected_checks;
  int expected_samples;                   // "GetIpStatistics ret  " lines
  std::vector<std::string> expected_771;  // "i_igc_total " lines
  bool expected_armed;
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> totals(int n, int value) {
  return std::vector<std::string>(static_cast<std::size_t>(n),
                                  "i_igc_total " + std::to_string(value));
}

class CycleTest : public LoopTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CycleTest, ChecksSamplesAndArming) {
  const CycleCase& c = GetParam();
  set_policy(kQuietPolicy);
  preset_gateway();
  world().set_adapters({adapter("eth0", kLocalMac, kLocalIp, kGateIp)});
  world().set_link_mac(kLocalMac);
  world().set_arp_table(c.table);
  world().set_in_receives(1000);
  world().faults().clear_call("ip_in_receives");
  if (c.stats_error != 0) world().faults().fail("ip_in_receives", c.stats_error);
  const bool changes = !c.table.empty() ? c.table[0].mac != kGateMac : true;

  start_monitor();  // offline from the start: the first check runs now
  EXPECT_EQ(std::vector<std::string>{"offline"}, lines_at(698));
  for (int check = 2; check <= c.expected_checks; ++check) {
    if (check == c.move_at_check) world().add_in_receives(5);
    world().advance(2000);
  }
  if (changes) {
    EXPECT_EQ(static_cast<std::size_t>(c.expected_checks), lines_at(587).size());
  }
  EXPECT_FALSE(HTestNetCommBytes::ins()->mb_active.load());

  // The last pause of the cycle, then the arming.
  world().advance(2000);
  EXPECT_EQ(c.expected_armed, HTestNetCommBytes::ins()->mb_active.load());
  EXPECT_EQ(c.expected_armed, HTestNetCommBytes::ins()->mb_started.load());
  if (changes) {
    EXPECT_EQ(static_cast<std::size_t>(c.expected_checks), lines_at(587).size());
  }
  EXPECT_EQ(static_cast<std::size_t>(c.expected_samples), lines_at(746).size());
  EXPECT_EQ(c.expected_771, lines_at(771));
  if (c.expected_samples > 0) {
    const std::string first =
        c.stats_error ? "GetIpStatistics ret  " + std::to_string(c.stats_error) + ", dwInReceives 0"
                      : "GetIpStatistics ret  0, dwInReceives 1000";
    EXPECT_EQ(first, lines_at(746)[0]);
  }

  // The next cycle starts afresh after the offline pause.
  world().advance(2000);
  if (changes) {
    EXPECT_EQ(static_cast<std::size_t>(c.expected_checks + 1), lines_at(587).size());
  }
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, CycleTest,
    ::testing::Values(
        CycleCase{"unchanged", {{kGateIp, kGateMac, "eth0"}}, 0, 0, 1, 0, {}, false},
        CycleCase{"changed", {{kGateIp, kOtherGateMac, "eth0"}}, 0, 0, 3, 0, {}, true},
        CycleCase{"unresolved, counter still", {}, 0, 0, 20, 20, totals(19, 20), true},
        CycleCase{"unresolved, moved at second", {}, 2, 0, 3, 2, totals(1, 3), true},
        CycleCase{"unresolved, moved at tenth",
                  {},
                  10,
                  0,
                  11,
                  10,
                  concat(totals(8, 20), totals(1, 11)),
                  true},
        CycleCase{"unresolved, statistics fail", {}, 0, 5, 3, 3, {}, true}),
    [](const ::testing::TestParamInfo<CycleCase>& info) {
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(LoopTest, ArmingStaysThroughTheFollowingOnlinePeriod) {
  arm_behind_another_gateway();
  ASSERT_TRUE(HTestNetCommBytes::ins()->mb_active.load());
  world().set_online(true);
  world().advance(30000);
  EXPECT_TRUE(HTestNetCommBytes::ins()->mb_active.load());
}

TEST_F(LoopTest, TheFirstUnchangedCheckDisarmsAtOnce) {
  arm_behind_another_gateway();
  ASSERT_TRUE(HTestNetCommBytes::ins()->mb_active.load());
  world().set_arp_table({{kGateIp, kGateMac, "eth0"}});  // back behind the office gateway
  world().advance(2000);  // the offline pause; the next cycle's first check
  EXPECT_FALSE(HTestNetCommBytes::ins()->mb_active.load());
}

TEST_F(LoopTest, ALaterRejectedPolicyDoesNotPauseTheLoop) {
  set_policy(kQuietPolicy);
  preset_gateway();
  office_network();
  world().set_online(true);
  start_monitor();
  EXPECT_NE(0, HPalGlobal::ins()->set_policy(HString("net=internet"), HString("P-8")));
  ASSERT_FALSE(HPalGlobal::ins()->mb_enable.load());
  world().set_online(false);
  world().advance(2000);
  EXPECT_EQ(std::vector<std::string>{"offline"}, lines_at(698));
}

// ---- a block in force at the last stop ----

TEST_F(LoopTest, AResumedAdapterBlockHoldsTheMonitorThread) {
  set_policy("net=othernet,block=card,audit=no,pop=once");
  preset_gateway();
  world().reg_preset(kKey, "snm_findnc", "2025-12-30 08:00:00");
  start_monitor();
  EXPECT_EQ(1u, lines_at(345).size());
  world().advance(10000);
  EXPECT_EQ(6u, runs_of(kDisableCmd).size());
  EXPECT_FALSE(has_line("[2][HTestOurJboss:195] HTestOurJboss start"));
  EXPECT_FALSE(has_line("[2][HTestCanPing:56] HTestCanPing start"));
  EXPECT_TRUE(lines_at(664).empty());
  for (const auto& w : world().reg_writes()) EXPECT_NE("snm_findnc", w.name);
}

// A store that cannot be read at start says nothing about the block: the monitor asks
// again until it answers, and resumes the block the marker shows.
TEST_F(LoopTest, AnUnreadableMarkerAtStartIsAskedAgainNotTakenForNoBlock) {
  set_policy("net=othernet,block=card,audit=no,pop=once");
  preset_gateway();
  world().reg_preset(kKey, "snm_findnc", "2025-12-30 08:00:00");
  world().faults().add(
      {.call = "reg_get", .when = pal::sim::FaultOs::registry_at(kKey, "snm_findnc"), .times = 3});
  start_monitor();
  EXPECT_TRUE(lines_at(345).empty());
  EXPECT_FALSE(has_line("[2][HTestOurJboss:195] HTestOurJboss start"));
  int failure_lines = 0;
  for (const auto& t : world().log_texts("Quillfern"))
    failure_lines += t.rfind("[1][HSuperNetoutMgr:641] snm_findnc cannot be read", 0) == 0;
  EXPECT_EQ(1, failure_lines);
  world().advance(4000);  // the reads at 2 s and 4 s fail as well
  EXPECT_TRUE(lines_at(345).empty());
  world().advance(2000);
  EXPECT_EQ(1u, lines_at(345).size());
  EXPECT_EQ("2025-12-30 08:00:00", mgr()->mstr_net_out_time.get_str());
  EXPECT_FALSE(has_line("[2][HTestOurJboss:195] HTestOurJboss start"));
}

TEST_F(LoopTest, AResumedIpBlockReturnsAndTheProbesStart) {
  set_policy("net=othernet,block=ip,audit=no,pop=once");
  preset_gateway();
  world().reg_preset(kKey, "snm_findnc", "2025-12-30 08:00:00");
  start_monitor();
  ASSERT_FALSE(calls("msg_network_control").empty());
  EXPECT_EQ((std::vector<std::string>{"28800", "2", ""}), calls("msg_network_control")[0].args);
  EXPECT_EQ(1u, lines_at(315).size());
  EXPECT_EQ(1u, calls("pop_alarm_message").size());
  expect_probes_started_in_order();
  EXPECT_EQ(std::vector<std::string>{kReady}, lines_at(664));
  std::string marker;
  EXPECT_TRUE(world().reg_value(kKey, "snm_findnc", marker));
}

TEST_F(LoopTest, AResumedNoKindOnlySnapsAndGoesOn) {
  set_policy(kQuietPolicy);
  preset_gateway();
  world().reg_preset(kKey, "snm_findnc", "2025-12-30 08:00:00");
  start_monitor();
  EXPECT_EQ(1u, lines_at(198).size());
  EXPECT_TRUE(calls("msg_network_control").empty());
  EXPECT_TRUE(calls("pop_alarm_message").empty());
  EXPECT_EQ(std::vector<std::string>{kReady}, lines_at(664));
}

// ---- stop points ----

struct StopCase {
  int line;
  bool online_at_start;
  bool policy_at_start;
  std::vector<pal::ArpEntry> table;
  // Steps before the stop flag is set: each is (online after it, ms to advance).
  std::vector<std::pair<bool, std::int64_t>> before;
  bool online_with_stop;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << "stop at " << c.line; }

class StopTest : public LoopTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopsWithExactlyOneLine) {
  const StopCase& c = GetParam();
  if (c.policy_at_start) set_policy(kQuietPolicy);
  preset_gateway();
  world().set_adapters({adapter("eth0", kLocalMac, kLocalIp, kGateIp)});
  world().set_link_mac(kLocalMac);
  world().set_arp_table(c.table);
  world().set_online(c.online_at_start);
  start_monitor();
  for (const auto& [online, ms] : c.before) {
    world().set_online(online);
    world().advance(ms);
  }
  mgr()->mb_stop = true;
  world().set_online(c.online_with_stop);
  if (!c.policy_at_start) set_policy(kQuietPolicy);
  world().advance(2000);
  world().advance(60000);

  const auto lines = module_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("[2][HSuperNetoutMgr:" + std::to_string(c.line) + "] " + kStop, lines.back());
  int stops = 0;
  for (const auto& l : lines) stops += l.find(kStop) != std::string::npos;
  EXPECT_EQ(1, stops);
}

const std::vector<pal::ArpEntry> kSame = {{kGateIp, kGateMac, "eth0"}};
const std::vector<pal::ArpEntry> kOther = {{kGateIp, kOtherGateMac, "eth0"}};

INSTANTIATE_TEST_SUITE_P(StopPoints, StopTest,
                         ::testing::Values(
                             // Set while waiting for a policy.
                             StopCase{660, false, false, kSame, {}, false},
                             // Set in the pause after an offline period, when the host came back.
                             StopCase{671, false, true, kSame, {{true, 2000}}, true},
                             // Set during an online period.
                             StopCase{680, true, true, kSame, {}, true},
                             // Set as the online period ends.
                             StopCase{694, true, true, kSame, {}, false},
                             // Set in the pause after a detection cycle.
                             StopCase{706, false, true, kSame, {}, false},
                             // Set between two checks of a cycle.
                             StopCase{730, false, true, kOther, {}, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return "line" + std::to_string(info.param.line);
                         });

// ---- the start by the pick-up ----

TEST_F(LoopTest, TwoConcurrentPickUpsStartTheMonitorOnce) {
  pal::PolicyEntry entry;
  entry.pid = kPid;
  entry.functions = {0x8000};
  entry.types = {3};
  entry.settings[0x8000] = kQuietPolicy;
  world().set_policies({entry});
  std::atomic<int> ready{0};
  auto pick_up = [&] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    vtplSetConfig(0, 0, 0, 0, 0);
  };
  std::thread a(pick_up), b(pick_up);
  a.join();
  b.join();
  ASSERT_TRUE(world().settle());
  world().advance(4000);
  EXPECT_EQ(1u, lines_at(623).size());
  EXPECT_EQ(1u, lines_at(821).size());
}

}  // namespace
}  // namespace montest
