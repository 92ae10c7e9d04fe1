// The machine-wide IP drop, run only inside a test namespace: it stops traffic across a
// veth but not on loopback, and is gone after the release and after its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/net_block.h"
#include "tests/integration/agent/netns_fixture.h"

namespace {

using corvane_test::echo_replies;
using corvane_test::in_test_netns;

class NetBlock : public corvane_test::NetnsPair {};

// The guard itself: in the namespace the tests start in it must say no.
TEST(NetnsGuard, RefusesTheNamespaceTheTestsStartIn) { EXPECT_FALSE(in_test_netns()); }

TEST_F(NetBlock, HostDropStopsTrafficUntilReleased) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  ASSERT_EQ(echo_replies(kAddrB, 3, 500), 3) << "the veth does not carry traffic";

  corvane::AlarmCenter alarms(60000);
  corvane::AgentHost host(corvane::AgentConfig{}, alarms, [](const std::string&) {},
                          [] { return std::int64_t{0}; });
  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(host.network_control(28800, 2, ""), 0);
  EXPECT_EQ(echo_replies(kAddrB, 2, 300), 0);
  EXPECT_EQ(echo_replies("127.0.0.1", 1, 500), 1) << "loopback must stay open";
  corvane::BlockState st = corvane::nft_state();
  EXPECT_TRUE(st.table);
  EXPECT_TRUE(st.active);

  // A second drop replaces the first rather than failing or stacking.
  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(host.network_control(28800, 2, ""), 0);
  EXPECT_EQ(echo_replies(kAddrB, 1, 300), 0);

  ASSERT_EQ(host.network_control(0, 2, ""), 0);
  EXPECT_EQ(echo_replies(kAddrB, 3, 500), 3);
  EXPECT_FALSE(corvane::nft_state().table);
  // Releasing with nothing in force is no error.
  EXPECT_EQ(host.network_control(0, 2, ""), 0);
}

TEST_F(NetBlock, DropLiftsItselfAfterItsTimeout) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  ASSERT_EQ(echo_replies(kAddrB, 3, 500), 3);
  auto start = std::chrono::steady_clock::now();
  std::string err;
  ASSERT_EQ(corvane::nft_block(3, &err), 0) << err;
  EXPECT_EQ(echo_replies(kAddrB, 1, 300), 0);
  // Nobody releases: the kernel lets the element expire.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(3600));
  EXPECT_EQ(echo_replies(kAddrB, 3, 500), 3);
  corvane::BlockState st = corvane::nft_state();
  EXPECT_TRUE(st.table);
  EXPECT_FALSE(st.active);
  ASSERT_TRUE(in_test_netns());
  EXPECT_EQ(corvane::nft_release(&err), 0) << err;
}

}  // namespace
