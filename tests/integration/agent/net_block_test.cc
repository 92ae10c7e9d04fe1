// The machine-wide IP drop, run only inside a test namespace: it stops traffic across a
// veth but not on loopback, forwarded traffic too, lets the guard's marked probes and their
// answers through, and is gone after the release and after its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/net_block.h"
#include "runtime/os/linux/os_linux.h"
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

// The nft context is kept between commands: it must act in the namespace of the calling
// thread, not the one it was made in, and must not trust what it last saw of the rule set
// after another program changed it (the unblock command deleting the table).
TEST_F(NetBlock, AKeptContextActsWhereTheThreadIsAndSeesOtherProgramsChanges) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  std::string err;
  ASSERT_EQ(corvane::nft_block(60, 0, &err), 0) << err;
  ASSERT_TRUE(corvane::nft_state().active);
  // B has no drop of its own: the context made in A must not answer for it.
  EXPECT_EQ(in_ns(m_b, [] { return corvane::nft_state().table ? 1 : 0; }), 0);
  EXPECT_EQ(in_ns(m_b, [] { return corvane::nft_block(60, 0, nullptr) == 0 ? 1 : 0; }), 1);
  EXPECT_EQ(in_ns(m_b, [] { return corvane::nft_state().active ? 1 : 0; }), 1);
  EXPECT_EQ(in_ns(m_b, [] { return corvane::nft_release(nullptr) == 0 ? 1 : 0; }), 1);
  EXPECT_TRUE(corvane::nft_state().active) << "the release in B lifted A's drop";

  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(corvane_test::run_program({"/usr/sbin/nft", "delete", "table", "inet", corvane::kBlockTable}).exit_code, 0);
  EXPECT_FALSE(corvane::nft_state().table);
  ASSERT_EQ(corvane::nft_block(60, 0, &err), 0) << err;
  EXPECT_TRUE(corvane::nft_state().active);
  EXPECT_EQ(echo_replies(kAddrB, 1, 300), 0);
  ASSERT_EQ(corvane::nft_release(&err), 0) << err;
  EXPECT_EQ(echo_replies(kAddrB, 3, 500), 3);
}

class ProbeExemption : public corvane_test::RoutedNetns {};

TEST_F(ProbeExemption, MarkedProbesPassWhileAllElseAndForwardedTrafficIsDropped) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  const std::uint32_t mark = pal::LinuxOsConfig{}.probe_mark;
  ASSERT_NE(mark, 0u) << "the exemption is on by default";
  ASSERT_EQ(in_ns(m_c, [] { return echo_replies(kAddrB, 3, 500); }), 3) << "C is not routed through A";
  corvane_test::Child server;
  ASSERT_TRUE(server.start({corvane_test::ip_tool(), "netns", "exec", m_b, "/usr/bin/python3", CORVANE_HTTP_FIXTURE, kAddrB}));
  const std::string line = server.first_line(10000);
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
  const std::string url = "http://" + line.substr(13) + "/ok";
  auto fetch = [&](bool marked) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (marked) argv.push_back("CORVANE_PROBE_MARK=" + std::to_string(mark));
    argv.insert(argv.end(), {CORVANE_FETCHWELL, "-f", "--connect-timeout", "1", "--max-time", "2", "--url", url});
    return corvane_test::run_program(argv, 10000);
  };
  ASSERT_EQ(fetch(false).exit_code, 0);

  std::string err;
  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(corvane::nft_block(60, mark, &err), 0) << err;
  EXPECT_EQ(echo_replies(kAddrB, 2, 300), 0) << "unmarked traffic passed";
  EXPECT_EQ(echo_replies(kAddrB, 3, 500, mark), 3) << "the guard's echo or its reply was dropped";
  auto marked = fetch(true);
  EXPECT_EQ(marked.exit_code, 0) << "the guard's download was dropped";
  EXPECT_EQ(marked.out.rfind("1000", 0), 0u);
  EXPECT_EQ(fetch(false).exit_code, 28) << "an unmarked connection passed";
  EXPECT_EQ(in_ns(m_c, [] { return echo_replies(kAddrB, 2, 300); }), 0) << "forwarded traffic passed";
  EXPECT_EQ(in_ns(m_b, [] { return echo_replies(kAddrA, 2, 300); }), 0) << "a stranger reached in";

  // Without the exemption the drop takes the probes too.
  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(corvane::nft_block(60, 0, &err), 0) << err;
  EXPECT_EQ(echo_replies(kAddrB, 2, 300, mark), 0);

  ASSERT_EQ(corvane::nft_release(&err), 0) << err;
  EXPECT_EQ(in_ns(m_c, [] { return echo_replies(kAddrB, 3, 500); }), 3);
}

// A virtual machine bridged to the network: its frames cross a bridge of the client and
// never reach the client's IP hooks. D (198.18.77.3) and B share the segment through A.
TEST_F(NetBlock, BridgedTrafficIsDroppedToo) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own links and firewall";
  const std::string d = "cvt" + std::to_string(::getpid()) + "d";
  ASSERT_TRUE(corvane_test::ip({"netns", "add", d}));
  struct Del {
    std::string ns;
    ~Del() { corvane_test::ip({"netns", "del", ns}); }
  } del{d};
  ASSERT_TRUE(in_test_netns());
  ASSERT_TRUE(corvane_test::ip({"link", "add", "vbr", "type", "veth", "peer", "name", "ve", "netns", d}));
  ASSERT_TRUE(corvane_test::ip({"link", "add", "br0", "type", "bridge"}));
  ASSERT_TRUE(corvane_test::ip({"link", "set", "va", "master", "br0"}));
  ASSERT_TRUE(corvane_test::ip({"link", "set", "vbr", "master", "br0"}));
  ASSERT_TRUE(corvane_test::ip({"link", "set", "vbr", "up"}));
  ASSERT_TRUE(corvane_test::ip({"link", "set", "br0", "up"}));
  ASSERT_TRUE(corvane_test::ip({"-n", d, "addr", "add", "198.18.77.3/24", "dev", "ve"}));
  ASSERT_TRUE(corvane_test::ip({"-n", d, "link", "set", "ve", "up"}));
  // Where bridged frames are also handed to the IP hooks, turn that off in A: the bridge
  // table must hold on machines without it.
  for (const char* k : {"net.bridge.bridge-nf-call-iptables=0", "net.bridge.bridge-nf-call-ip6tables=0"})
    corvane_test::run_program({corvane_test::ip_tool(), "netns", "exec", m_a, "sysctl", "-qw", k});
  auto d_to_b = [&](int tries, int wait_ms) {
    return in_ns(d, [&] { return echo_replies(kAddrB, tries, wait_ms); });
  };
  bool bridged = false;
  for (int i = 0; i < 30 && !bridged; ++i) bridged = d_to_b(1, 200) == 1;
  ASSERT_TRUE(bridged) << "the bridge does not carry D's traffic";

  std::string err;
  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(corvane::nft_block(60, 0, &err), 0) << err;
  EXPECT_EQ(d_to_b(2, 300), 0) << "bridged traffic passed the drop";
  ASSERT_EQ(corvane::nft_release(&err), 0) << err;
  EXPECT_EQ(d_to_b(3, 500), 3);
}

}  // namespace
