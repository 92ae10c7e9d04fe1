// The device tool, run only inside a test namespace: it takes every link but loopback down
// and up again, and refuses other verbs and classes.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <map>
#include <string>

#include "tests/integration/agent/netns_fixture.h"

namespace {

using corvane_test::in_test_netns;
using corvane_test::run_program;

std::map<std::string, bool> link_states() {
  std::map<std::string, bool> out;
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return out;
  for (ifaddrs* p = ifa; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET) out[p->ifa_name] = (p->ifa_flags & IFF_UP) != 0;
  ::freeifaddrs(ifa);
  return out;
}

class Torvane : public corvane_test::NetnsPair {};

TEST_F(Torvane, DisablesAndEnablesEveryLinkButLoopback) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(link_states()["va"]);
  EXPECT_EQ(run_program({CORVANE_TORVANE, "disable", "class=net"}).exit_code, 0);
  auto st = link_states();
  EXPECT_FALSE(st["va"]);
  EXPECT_TRUE(st["lo"]);
  EXPECT_EQ(corvane_test::echo_replies(kAddrB, 1, 300), 0);

  ASSERT_TRUE(in_test_netns());
  EXPECT_EQ(run_program({CORVANE_TORVANE, "enable", "class=net"}).exit_code, 0);
  st = link_states();
  EXPECT_TRUE(st["va"]);
  EXPECT_TRUE(st["lo"]);
  // Disabling twice, then enabling, is as good as once.
  ASSERT_TRUE(in_test_netns());
  EXPECT_EQ(run_program({CORVANE_TORVANE, "disable", "class=net"}).exit_code, 0);
  EXPECT_EQ(run_program({CORVANE_TORVANE, "disable", "class=net"}).exit_code, 0);
  EXPECT_EQ(run_program({CORVANE_TORVANE, "enable", "class=net"}).exit_code, 0);
  EXPECT_TRUE(link_states()["va"]);
}

TEST_F(Torvane, RefusesOtherCommandLinesAndLeavesLinksAlone) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"disable"},
      {"disable", "class=usb"},
      {"stop", "class=net"},
      {"disable", "class=net", "extra"},
      {"disable", "\"class=net\""},
      {"DISABLE", "class=net"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {CORVANE_TORVANE};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_program(argv).exit_code, 2) << argv.size();
    EXPECT_TRUE(link_states()["va"]);
  }
}

}  // namespace
