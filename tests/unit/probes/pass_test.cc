// How the probes' passes decide together: a pass that could not probe keeps the block as it
// is, and one probe's silent pass does not lift what another probe's pass just saw.
#include "monitor/HSuperNetoutMgr.h"
#include "platform/HNetworkUtil.h"
#include "probe_fixture.h"
#include "probes/HTestCanPing.h"
#include "probes/HTestNetCommBytes.h"
#include "probes/HTestOurJboss.h"

using namespace probe_test;

namespace {

// The drop commands sent to the host: "28800" blocks, "0" lifts.
int drops(const char* value) {
  int n = 0;
  for (const auto& c : calls("msg_network_control")) n += c.args.at(0) == value;
  return n;
}

class PassTest : public ProbeTest {
 protected:
  // An IP-data policy with one ping target and one server.
  void SetUp() override {
    ProbeTest::SetUp();
    Policy p;
    p.net = kInternet | kSpecial;
    p.block = kIp;
    p.default_host = {"pub1.example"};
    p.special_ip = {"198.18.0.9"};
    set_policy(p);
    world().set_main_ip_mac("", "");
    world().set_identity("", "", "");
  }
  static void closed_server() { world().set_program("Fetchwell.exe", {0, 7, false, ""}); }
  static void answering_server() { world().set_program("Fetchwell.exe", {0, 0, true, "1000"}); }
};

TEST_F(PassTest, PingThatCannotBeSentKeepsTheBlock) {
  Policy p;
  p.net = kInternet;
  p.block = kIp;
  p.default_host = {"pub1.example", "pub2.example"};
  set_policy(p);
  world().set_ping_answer("pub1.example", true);
  HTestCanPing::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());
  ASSERT_EQ(drops("28800"), 1);

  // A user holds every echo identifier: nothing can be sent, and nothing is lifted.
  using pal::sim::FaultOs;
  const int not_sent1 = world().faults().add({.call = "ping",
                                              .when = FaultOs::arg_is(0, "pub1.example"),
                                              .error = HNetworkUtil::kPingNotSent});
  const int not_sent2 = world().faults().add({.call = "ping",
                                              .when = FaultOs::arg_is(0, "pub2.example"),
                                              .error = HNetworkUtil::kPingNotSent});
  advance_to(60000);
  EXPECT_EQ(drops("0"), 0);
  EXPECT_GE(count_lines("[1][HTestCanPing:74] ping not sent (refused or lost on this machine):pub1.example"), 5);
  EXPECT_GE(count_lines("[1][HTestCanPing:80] ping pass incomplete, the block state is kept"), 5);

  // One target sent and silent, the other not sent: still no proof of silence.
  world().faults().clear(not_sent2);
  world().set_ping_answer("pub2.example", false);
  advance_to(90000);
  EXPECT_EQ(drops("0"), 0);

  // Every target sent and silent: the pass lifts the drop.
  world().faults().clear(not_sent1);
  world().set_ping_answer("pub1.example", false);
  advance_to(110000);
  EXPECT_EQ(drops("0"), 1);
  EXPECT_EQ(drops("28800"), 1);
}

TEST_F(PassTest, FetchThatCannotBeSentKeepsTheBlock) {
  struct Case {
    const char* name;
    pal::sim::ProgramScript script;
  };
  const Case cases[] = {
      {"no source port (downloader's local error)", {0, 120, false, ""}},
      {"downloader cannot start", {11, 0, false, ""}},
  };
  for (const Case& c : cases) {
    world().set_program("Fetchwell.exe", c.script);
    EXPECT_EQ(fetch_record(HString("http://198.18.0.9/eu/record.jsp")), kFetchNotSent) << c.name;
  }
  Policy p;
  p.net = kSpecial;
  p.block = kIp;
  p.special_ip = {"198.18.0.9"};
  set_policy(p);
  answering_server();
  HTestOurJboss::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());
  ASSERT_EQ(drops("28800"), 1);
  std::int64_t at = 0;
  for (const Case& c : cases) {
    world().set_program("Fetchwell.exe", c.script);
    at += 30000;
    advance_to(at);
    EXPECT_EQ(drops("0"), 0) << c.name;
  }
  EXPECT_GE(count_lines("[1][HTestOurJboss:220] http pass incomplete"), 8);
  closed_server();  // refused by the server: a real "not reached"
  advance_to(at + 10000);
  EXPECT_EQ(drops("0"), 1);
}

// Both orders: whichever probe sees outreach, the other's silent passes leave the drop.
class TwoProbes : public PassTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoProbes, SilenceOfOneDoesNotUndoTheOther) {
  const bool ping_sees = GetParam();
  world().set_ping_answer("pub1.example", ping_sees);
  if (ping_sees) closed_server();
  else answering_server();
  HTestOurJboss::ins()->start(0).detach();
  HTestCanPing::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());
  advance_to(45000);
  EXPECT_EQ(drops("28800"), 1);
  EXPECT_EQ(drops("0"), 0) << "a silent pass lifted another probe's block";
  EXPECT_EQ(releases_ip_kind(), 0);

  // The outreach ends: the next silent passes of both lift the drop, once.
  world().set_ping_answer("pub1.example", false);
  closed_server();
  advance_to(60000);
  EXPECT_EQ(drops("0"), 1);
  EXPECT_EQ(drops("28800"), 1);
}

INSTANTIATE_TEST_SUITE_P(Order, TwoProbes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PingSees" : "ServerSees"; });

TEST_F(PassTest, TrafficProbeHoldsTheBlockUntilDisarmed) {
  Policy p;
  p.net = kInternet;
  p.block = kIp;
  p.default_host = {"pub1.example"};
  set_policy(p);
  world().set_in_receives(100);
  HTestNetCommBytes::ins()->set_active(true);
  HTestCanPing::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());
  world().add_in_receives(3);
  advance_to(20000);
  EXPECT_EQ(drops("28800"), 1);
  EXPECT_EQ(drops("0"), 0) << "the ping probe's silence lifted the traffic probe's block";
  EXPECT_TRUE(HSuperNetoutMgr::ins()->pass_outreach(HSuperNetoutMgr::kPassTraffic));

  HTestNetCommBytes::ins()->set_active(false);
  advance_to(30000);
  EXPECT_EQ(drops("0"), 1);
}

}  // namespace
