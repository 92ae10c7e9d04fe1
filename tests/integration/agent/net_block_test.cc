// The machine-wide IP drop, run only inside a test namespace: it stops traffic across a
// veth but not on loopback, forwarded traffic too, lets the guard's marked probes and their
// answers through, and is gone after the release and after its time-out. Its tables are
// made once: a drop and a release switch only the gate's element.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/protection/drop.h"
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
  EXPECT_FALSE(corvane::nft_state().active);
  // Releasing with nothing in force is no error.
  EXPECT_EQ(host.network_control(0, 2, ""), 0);
  std::string err;
  ASSERT_EQ(corvane::nft_remove(&err), 0) << err;
  EXPECT_FALSE(corvane::nft_state().table);
  EXPECT_EQ(corvane::nft_remove(&err), 0) << "no table is no error: " << err;
}

// What `nft -a` lists of the drop's tables: their handles change whenever a table, chain or
// rule is made anew, the gate's element aside.
std::string drop_structure() {
  std::string out;
  for (const char* family : {"inet", "bridge"}) {
    auto r = corvane_test::run_program({"/usr/sbin/nft", "-a", "list", "table", family, corvane::kBlockTable});
    std::size_t p = 0;
    while (p < r.out.size()) {
      std::size_t e = r.out.find('\n', p);
      if (e == std::string::npos) e = r.out.size();
      const std::string l = r.out.substr(p, e - p);
      if (l.find("elements") == std::string::npos && l.find("expires") == std::string::npos) out += l + "\n";
      p = e + 1;
    }
  }
  return out;
}

// The drop must not wait on the kernel's hook and conntrack changes: once made, the tables
// stand through drops and releases, and each switch is the gate's element alone.
TEST_F(NetBlock, DropAndReleaseSwitchOnlyTheGate) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  std::string err;
  const std::uint32_t mark = 0x4356;
  ASSERT_EQ(corvane::nft_prepare(mark, &err), 0) << err;
  EXPECT_FALSE(corvane::nft_state().active) << "made with the gate closed";
  EXPECT_EQ(echo_replies(kAddrB, 2, 500), 2) << "the made tables drop with the gate closed";
  const std::string made = drop_structure();
  ASSERT_NE(made.find("handle"), std::string::npos) << made;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(in_test_netns());
    ASSERT_EQ(corvane::nft_block(28800, mark, &err), 0) << err;
    EXPECT_TRUE(corvane::nft_state().active);
    EXPECT_EQ(echo_replies(kAddrB, 1, 300), 0);
    EXPECT_EQ(echo_replies(kAddrB, 2, 500, mark), 2) << "the probe mark is spared as before";
    EXPECT_EQ(drop_structure(), made) << "the drop made the tables anew";
    ASSERT_EQ(corvane::nft_release(&err), 0) << err;
    EXPECT_FALSE(corvane::nft_state().active);
    EXPECT_EQ(echo_replies(kAddrB, 2, 500), 2);
    EXPECT_EQ(drop_structure(), made) << "the release made the tables anew";
  }
  // Another probe mark changes the rules: made anew, and the old mark is not spared.
  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(corvane::nft_block(60, 0, &err), 0) << err;
  EXPECT_EQ(echo_replies(kAddrB, 1, 300, mark), 0);
  ASSERT_EQ(corvane::nft_remove(&err), 0) << err;
}

// A table left by an agent that died (here: made by another program) is taken over at the
// start: a drop in force keeps the time it had left, one not in force stays lifted.
TEST_F(NetBlock, TheStartTakesOverATableLeftBehind) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  struct Case {
    unsigned left_s;  // 0: no drop in force
  };
  for (const Case c : {Case{600}, Case{0}}) {
    SCOPED_TRACE("left " + std::to_string(c.left_s) + " s");
    std::string text = corvane::block_ruleset(c.left_s ? c.left_s : 1, 0x4356);
    if (!c.left_s) text += corvane::gate_batch(0, true);
    const std::string file = ::testing::TempDir() + "/left-" + std::to_string(::getpid()) + ".nft";
    {
      std::ofstream f(file);
      f << text;
    }
    ASSERT_TRUE(in_test_netns());
    const auto nft = corvane_test::run_program({"/usr/sbin/nft", "-f", file});
    std::remove(file.c_str());
    ASSERT_EQ(nft.exit_code, 0) << nft.out;
    std::string err;
    ASSERT_EQ(corvane::nft_prepare(0x4356, &err), 0) << err;
    const corvane::BlockState st = corvane::nft_state();
    ASSERT_TRUE(st.table);
    EXPECT_EQ(st.active, c.left_s != 0);
    EXPECT_EQ(echo_replies(kAddrB, 1, 300), c.left_s ? 0 : 1);
    if (c.left_s) {
      const long long left = corvane::nft_duration_seconds(st.expires);
      EXPECT_GT(left, 590) << st.expires;
      EXPECT_LE(left, 600) << st.expires;
    }
    // Taken over: what follows is a switch of the gate.
    const std::string made = drop_structure();
    ASSERT_EQ(corvane::nft_release(&err), 0) << err;
    ASSERT_EQ(corvane::nft_block(60, 0x4356, &err), 0) << err;
    EXPECT_EQ(drop_structure(), made);
    ASSERT_EQ(corvane::nft_remove(&err), 0) << err;
  }
}

TEST_F(NetBlock, DropLiftsItselfAfterItsTimeout) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  ASSERT_EQ(echo_replies(kAddrB, 3, 500), 3);
  std::string err;
  ASSERT_EQ(corvane::nft_block(600, &err), 0) << err;
  // A drop in force takes the new time, shorter or longer, rather than keeping its own.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(corvane::nft_block(3, &err), 0) << err;
  EXPECT_EQ(echo_replies(kAddrB, 1, 300), 0);
  // Nobody releases: the kernel lets the element expire.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(3600));
  EXPECT_EQ(echo_replies(kAddrB, 3, 500), 3);
  corvane::BlockState st = corvane::nft_state();
  EXPECT_TRUE(st.table);
  EXPECT_FALSE(st.active);
  ASSERT_TRUE(in_test_netns());
  EXPECT_EQ(corvane::nft_remove(&err), 0) << err;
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
  // Held on this machine: Fetchwell says so (120) once its SYN's first retry came within the
  // second it waits, else it ends on the connect timeout (28); either way nothing passed.
  const int unmarked = fetch(false).exit_code;
  EXPECT_TRUE(unmarked == 120 || unmarked == 28) << "an unmarked connection passed: exit " << unmarked;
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
