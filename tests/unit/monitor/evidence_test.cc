// The evidence snapshot, the alarm pop-up by pop kind, and the alarm withdrawal.
#include <thread>

#include "monitor_fixture.h"
#include "platform/HNetStat.h"
#include "platform/HNetworkUtil.h"

namespace montest {
namespace {

// A test calls start() before it touches mgr(), because the policy differs between tests and
// init() runs under it.
class EvidenceTest : public MonitorTest {
 protected:
  // The policy goes in before init(), and the records are cleared last so that later checks see
  // nothing from start-up.
  void start(const std::string& policy) {
    set_policy(policy);
    mgr()->init();
    world().clear_records();
  }
};

TEST_F(EvidenceTest, NoAdapterGivesEmptyEvidence) {
  start("net=internet,block=no,audit=no,pop=once");
  world().set_adapters({});
  world().set_connections({});
  // The out parameter starts with old text: a snapshot that finds no adapter must empty it, not
  // leave it or append to it.
  HString evidence("stale");
  mgr()->snap_net_evidence(evidence);
  EXPECT_TRUE(evidence.empty());
  EXPECT_EQ(std::vector<std::string>{"Now the network adapter list size is 0"}, lines_at(198));
  EXPECT_TRUE(lines_at(201).empty());
  EXPECT_EQ(std::vector<std::string>{"netstat list size is 0"}, lines_at(217));
  EXPECT_EQ((std::vector<std::string>{"Now the network adapter list size is 0",
                                      "netstat list size is 0"}),
            netout_msgs());
}

TEST_F(EvidenceTest, AdaptersJoinedBySemicolonAndEverythingLoggedToBothLogs) {
  start("net=internet,block=no,audit=no,pop=once");
  world().set_adapters({adapter("eth0", kLocalMac, kLocalIp, kGateIp),
                        adapter("wlan0", "02:00:00:00:00:02", "198.18.1.2", "198.18.1.1")});
  world().set_connections({{"TCP", kLocalIp, 51000, "198.18.5.5", 443, "ESTABLISHED", 1},
                           {"UDP", "0.0.0.0", 68, "", 0, "UNCONN", 2}});
  // The expected texts are built from the adapter and connection objects themselves, so the test
  // fixes joining, order and destinations but not the wording of to_str() or get_print_str().
  std::vector<HNetworkUtil::HNetwrokAdapterNode> nics;
  HNetworkUtil::GetNICInfo(nics, false);
  ASSERT_EQ(2u, nics.size());
  const std::string a = nics[0].to_str().get_str(), b = nics[1].to_str().get_str();
  HNetStat table;
  table.init();
  table.snap();
  ASSERT_EQ(2u, table.mvt_node.size());
  const std::string c1 = table.mvt_node[0].get_print_str().get_str();
  const std::string c2 = table.mvt_node[1].get_print_str().get_str();
  world().clear_records();

  HString evidence;
  mgr()->snap_net_evidence(evidence);
  // Two adapters give a;b with no separator at the end. Connections reach the logs but not the
  // evidence string.
  EXPECT_EQ(a + ";" + b, evidence.get_str());
  const std::vector<std::string> expected = {
      "Now the network adapter list size is 2", a, b, "netstat list size is 2", c1, c2};
  EXPECT_EQ(expected, netout_msgs());
  EXPECT_EQ((std::vector<std::string>{a, b}), lines_at(201));
  EXPECT_EQ((std::vector<std::string>{c1, c2}), lines_at(221));
  EXPECT_EQ(std::vector<std::string>{"netstat list size is 2"}, lines_at(217));
}

// Adapters or connections that cannot be listed: the snapshot says it holds none, the
// evidence is empty, and the alarm goes up all the same.
TEST_F(EvidenceTest, UnreadableAdaptersAndConnectionsGiveAnEmptySnapshotAndStillTheAlarm) {
  start("net=internet,block=ip,audit=no,pop=once");
  world().set_adapters({adapter("eth0", kLocalMac, kLocalIp, kGateIp)});
  world().set_connections({{"TCP", kLocalIp, 51000, "198.18.5.5", 443, "ESTABLISHED", 1}});
  world().faults().fail("adapters");
  world().faults().fail("each_connection");
  gb_alarm_popped = false;
  HString evidence("stale");
  mgr()->snap_net_evidence(evidence);
  world().faults().clear_call("adapters");
  world().faults().clear_call("each_connection");
  EXPECT_TRUE(evidence.empty());
  EXPECT_EQ((std::vector<std::string>{"Now the network adapter list size is 0",
                                      "netstat list size is 0"}),
            netout_msgs());
  EXPECT_TRUE(lines_at(201).empty());
  EXPECT_TRUE(lines_at(221).empty());
  EXPECT_EQ(std::vector<std::string>{"pop_alarm_message(" + kAlarmMsg + "," + kTitle + ",5)"},
            call_texts());
  EXPECT_TRUE(gb_alarm_popped.load());
}

// expected_calls is the complete list in order, so an extra host call fails a case just as a
// missing one does.
struct PopCase {
  const char* policy;
  std::vector<std::string> expected_calls;
  bool expected_flag;
};

// The last argument of the pop call follows the pop setting: once gives 5, repeat 4, always 6. For
// repeat and always the matching pmm_ call comes first. With block=no nothing pops, even under
// pop=always.
TEST_F(EvidenceTest, PopKindsMakeTheirHostCallsInOrder) {
  const std::string pop = "pop_alarm_message(" + kAlarmMsg + "," + kTitle + ",";
  const std::vector<PopCase> cases = {
      {"net=internet,block=ip,audit=no,pop=once", {pop + "5)"}, true},
      {"net=internet,block=ip,audit=no,pop=repeat", {"pmm_set_repop(4)", pop + "4)"}, true},
      {"net=internet,block=card,audit=no,pop=always",
       {"pmm_set_cannot_close(6)", pop + "6)"},
       true},
      {"net=internet,block=no,audit=no,pop=always", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    start(c.policy);
    // The flag is global and earlier cases leave it true; without the reset the block=no case
    // would see a leftover.
    gb_alarm_popped = false;
    HString evidence;
    mgr()->snap_net_evidence(evidence);
    EXPECT_EQ(c.expected_calls, call_texts());
    EXPECT_EQ(c.expected_flag, gb_alarm_popped.load());
  }
}

TEST_F(EvidenceTest, GatedWithdrawalShowsOneNoticePerAlarm) {
  start("net=internet,block=ip,audit=no,pop=repeat");
  const std::vector<std::string> kinds = {"pmm_set_can_close(6)", "pmm_cancel_repop(4)"};
  gb_alarm_popped = false;
  // With the flag down, a gated withdrawal still undoes both pop kinds but shows no notice.
  mgr()->withdraw_alarm(true);
  EXPECT_EQ(kinds, call_texts());

  HString evidence;
  mgr()->snap_net_evidence(evidence);
  world().clear_records();
  // The snapshot raised the flag, so this call adds the notice after the two undo calls and lowers
  // the flag, which keeps the next withdrawal silent.
  mgr()->withdraw_alarm(true);
  auto with_notice = kinds;
  with_notice.push_back("pop_msg(" + kNotice + ",5)");
  EXPECT_EQ(with_notice, call_texts());
  EXPECT_FALSE(gb_alarm_popped.load());

  world().clear_records();
  mgr()->withdraw_alarm(true);
  EXPECT_EQ(kinds, call_texts());
}

// Passing false ignores gb_alarm_popped: the notice appears even with the flag down, and a raised
// flag stays raised.
TEST_F(EvidenceTest, UngatedWithdrawalAlwaysShowsTheNoticeAndKeepsTheFlag) {
  start("net=internet,block=card,audit=no,pop=once");
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    world().clear_records();
    gb_alarm_popped = flag;
    mgr()->withdraw_alarm(false);
    EXPECT_EQ((std::vector<std::string>{"pmm_set_can_close(6)", "pmm_cancel_repop(4)",
                                        "pop_msg(" + kNotice + ",5)"}),
              call_texts());
    EXPECT_EQ(flag, gb_alarm_popped.load());
  }
}

TEST_F(EvidenceTest, TwoThreadsWithdrawingOneAlarmShowOneNotice) {
  start("net=internet,block=ip,audit=no,pop=once");
  constexpr int kRounds = 200;
  for (int r = 0; r < kRounds; ++r) {
    gb_alarm_popped = true;
    // Both threads spin until the count reaches 2, so that neither withdrawal can finish before
    // the other thread is running.
    std::atomic<int> ready{0};
    auto withdraw = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      mgr()->withdraw_alarm(true);
    };
    std::thread a(withdraw), b(withdraw);
    a.join();
    b.join();
  }
  // Records are not cleared between rounds, so 200 rounds must total 200 notices. Reading and
  // lowering the flag in two separate steps could let both threads through and raise the total.
  EXPECT_EQ(static_cast<std::size_t>(kRounds), calls("pop_msg").size());
}

TEST_F(EvidenceTest, AnEmptyAlarmMessageStillPopsButNeverRestores) {
  world().set_alarm_msg(kPid, "");
  start("net=internet,block=ip,audit=no,pop=once");
  gb_alarm_popped = false;
  HString evidence;
  mgr()->snap_net_evidence(evidence);
  EXPECT_EQ(std::vector<std::string>{"pop_alarm_message(," + kTitle + ",5)"}, call_texts());
  world().clear_records();
  // With an empty message neither form shows the notice, and the gated call does not consume the
  // flag, which is still true at the end.
  mgr()->withdraw_alarm(true);
  mgr()->withdraw_alarm(false);
  EXPECT_EQ((std::vector<std::string>{"pmm_set_can_close(6)", "pmm_cancel_repop(4)",
                                      "pmm_set_can_close(6)", "pmm_cancel_repop(4)"}),
            call_texts());
  EXPECT_TRUE(gb_alarm_popped.load());
}

}  // namespace
}  // namespace montest
