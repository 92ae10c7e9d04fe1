#include <atomic>

#include "policy/HPalGlobal.h"
#include "probe_fixture.h"
#include "probes/HTestNetCommBytes.h"

using namespace probe_test;

namespace {

class NetCommBytesTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    Policy p;  // "no" kind: every enforcement shows as one evidence snapshot
    set_policy(p);
  }
};

TEST_F(NetCommBytesTest, DisarmBeforeFirstArmingStartsNoThread) {
  HTestNetCommBytes* probe = HTestNetCommBytes::ins();
  EXPECT_EQ(probe->set_active(false), 0);
  advance_to(5000);
  EXPECT_FALSE(probe->mb_started.load());
  EXPECT_EQ(world().live_threads(), 0);
  EXPECT_EQ(count_lines("HTestNetCommBytes run start"), 0);
}

TEST_F(NetCommBytesTest, ArmingStartsOneThreadOnly) {
  HTestNetCommBytes* probe = HTestNetCommBytes::ins();
  world().set_in_receives(10);
  EXPECT_EQ(probe->set_active(true), 0);
  EXPECT_EQ(probe->set_active(false), 0);
  EXPECT_EQ(probe->set_active(true), 0);
  EXPECT_EQ(probe->set_active(true), 0);
  advance_to(3000);
  EXPECT_TRUE(probe->mb_started.load());
  EXPECT_EQ(world().live_threads(), 1);
  EXPECT_EQ(count_lines("[2][HTestNetCommBytes:51] HTestNetCommBytes run start"), 1);
}

TEST_F(NetCommBytesTest, BaselinePerArmingAndACallAtEverySampleAfterAChange) {
  HTestNetCommBytes* probe = HTestNetCommBytes::ins();
  world().set_in_receives(100);
  probe->set_active(true);
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(count_lines("[2][HTestNetCommBytes:64] GetIpStatistics first, dwInReceives 100"), 1);

  advance_to(5000);  // a steady counter is no traffic
  EXPECT_EQ(enforcements_no_kind(), 0);

  world().add_in_receives(5);
  advance_to(6000);
  EXPECT_EQ(count_lines("[2][HTestNetCommBytes:75] GetIpStatistics new is 105, old 100"), 1);
  EXPECT_EQ(enforcements_no_kind(), 1);
  advance_to(8000);  // the baseline stays: every later sample differs too
  EXPECT_EQ(count_lines("GetIpStatistics new is 105, old 100"), 3);
  EXPECT_EQ(enforcements_no_kind(), 3);

  probe->set_active(false);
  advance_to(13000);
  EXPECT_EQ(enforcements_no_kind(), 3);

  // Arming again takes a fresh baseline: the counter as it is now is no traffic.
  probe->set_active(true);
  advance_to(14000);
  EXPECT_EQ(count_lines("GetIpStatistics first, dwInReceives 105"), 1);
  advance_to(18000);
  EXPECT_EQ(enforcements_no_kind(), 3);
  EXPECT_EQ(count_lines("HTestNetCommBytes run start"), 1);
}

TEST_F(NetCommBytesTest, WrappedCounterCountsAsTraffic) {
  world().set_in_receives(0xFFFFFFFFu);
  HTestNetCommBytes::ins()->set_active(true);
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(count_lines("GetIpStatistics first, dwInReceives 4294967295"), 1);
  world().add_in_receives(1);
  advance_to(1000);
  EXPECT_EQ(count_lines("[2][HTestNetCommBytes:75] GetIpStatistics new is 0, old 4294967295"), 1);
  EXPECT_EQ(enforcements_no_kind(), 1);
}

TEST_F(NetCommBytesTest, FailedSamplesAreLoggedAndKeepTheBaseline) {
  world().set_in_receives(7);
  world().faults().fail("ip_in_receives", 31);
  HTestNetCommBytes::ins()->set_active(true);
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(count_lines("[1][HTestNetCommBytes:94] GetIpStatistics fail, ret 31, err 31"), 1);
  EXPECT_EQ(count_lines("GetIpStatistics first"), 0);

  world().faults().clear_call("ip_in_receives");
  world().set_in_receives(7);  // idle until the next tick, then the baseline
  advance_to(1000);
  EXPECT_EQ(count_lines("GetIpStatistics first, dwInReceives 7"), 1);

  world().set_in_receives(9);
  // the error value is the machine's, apart from the return
  world().faults().add({.call = "ip_in_receives", .error = 31, .last_error = 1450});
  advance_to(2000);
  EXPECT_EQ(count_lines("[1][HTestNetCommBytes:85] GetIpStatistics fail, ret 31, err 1450"), 1);
  EXPECT_EQ(enforcements_no_kind(), 0);
  world().faults().clear_call("ip_in_receives");
  world().set_in_receives(7);
  advance_to(3000);
  EXPECT_EQ(enforcements_no_kind(), 0);
  world().set_in_receives(8);
  advance_to(4000);
  EXPECT_EQ(count_lines("GetIpStatistics new is 8, old 7"), 1);
  EXPECT_EQ(enforcements_no_kind(), 1);
}

// The traffic probe is gated by no policy: a refused text must leave it nothing to block
// with, not the block kind of the pieces before the refused one.
TEST_F(NetCommBytesTest, ARefusedPolicyBlocksNoAdapter) {
  world().set_program("Torvane.exe", pal::sim::ProgramScript{});
  ASSERT_NE(0, HPalGlobal::ins()->set_policy(HString("net=internet,block=card,junk,audit=no,pop=once"),
                                             HString("P-9")));
  world().set_in_receives(100);
  HTestNetCommBytes::ins()->set_active(true);
  ASSERT_TRUE(world().settle());
  world().add_in_receives(5);
  advance_to(3000);
  EXPECT_GE(enforcements_no_kind(), 1);  // the detection still shows as evidence
  for (const auto& r : world().process_runs()) EXPECT_EQ(std::string::npos, r.cmd_line.find("disable"));
  std::string marker;
  EXPECT_FALSE(world().reg_value("SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc", marker));
}

// The monitor may disarm the probe at any moment, also while a sample is being taken.
TEST_F(NetCommBytesTest, SampleTakenAcrossADisarmReportsNothing) {
  world().set_in_receives(100);
  HTestNetCommBytes::ins()->set_active(true);
  ASSERT_TRUE(world().settle());
  world().add_in_receives(1);
  std::atomic<bool> disarmed{false};
  world().on_next_in_receives_read([&disarmed] {
    HTestNetCommBytes::ins()->set_active(false);
    disarmed = true;
  });
  advance_to(5000);
  EXPECT_TRUE(disarmed.load()) << "no sample was taken";
  EXPECT_EQ(count_lines("GetIpStatistics new is"), 0);
  EXPECT_EQ(enforcements_no_kind(), 0);
}

}  // namespace
