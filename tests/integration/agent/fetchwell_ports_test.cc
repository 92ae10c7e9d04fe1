// The downloader's source ports, in test namespaces: a user who holds every ephemeral port
// cannot starve the guard's connections, which come from ports no user may bind; and a
// connection that cannot leave the machine ends with Fetchwell's own code, not "refused".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/agent/netns_fixture.h"
#include "tests/integration/agent/user_sockets.h"
#include "tests/support/child_process.h"

namespace {

constexpr int kLocalError = 120;

// TCP ports [low, high] of this namespace, bound by uid.
struct PortHolder : corvane_test::UserSockets {
  PortHolder(uid_t uid, int low, int high) : UserSockets(uid, low, high, corvane_test::bind_tcp_port) {}
  int bound() const { return held(); }
};

class FetchwellPorts : public corvane_test::NetnsPair {
 protected:
  void SetUp() override {
    NetnsPair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(corvane_test::in_test_netns());
    // A short ephemeral range of A, so that a user can hold all of it cheaply.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40009";
    ASSERT_TRUE(m_server.start({corvane_test::ip_tool(), "netns", "exec", m_b, "/usr/bin/python3",
                                CORVANE_HTTP_FIXTURE, kAddrB}));
    const std::string line = m_server.first_line(10000);
    ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
    m_url = "http://" + line.substr(13) + "/ok";
  }
  corvane_test::RunResult fetch(const std::string& ports) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!ports.empty()) argv.push_back("CORVANE_PROBE_PORTS=" + ports);
    argv.insert(argv.end(), {CORVANE_FETCHWELL, "-f", "--connect-timeout", "2", "--max-time", "3", "--url", m_url});
    return corvane_test::run_program(argv, 10000, true);
  }
  corvane_test::Child m_server;
  std::string m_url;
};

TEST_F(FetchwellPorts, UserHoldingEveryEphemeralPortCannotStarveTheProbe) {
  ASSERT_TRUE(corvane_test::in_test_netns());
  // From a privileged port, so that no connection of ours lingers in the ephemeral range.
  ASSERT_EQ(fetch("600-1023").exit_code, 0) << "the server cannot be reached at all";
  PortHolder user(65534, 40000, 40009);
  ASSERT_EQ(user.bound(), 10) << "the user could not take the ephemeral ports";
  EXPECT_EQ(PortHolder(65534, 700, 700).bound(), 0) << "a user bound a privileged port";

  // Starved of ports, the connection never left: Fetchwell's own code, not curl's "refused".
  auto starved = fetch("");
  EXPECT_EQ(starved.exit_code, kLocalError) << starved.out;
  // From the privileged range the probe gets through.
  auto probe = fetch("600-1023");
  EXPECT_EQ(probe.exit_code, 0) << probe.out;
  EXPECT_NE(probe.out.find("1000"), std::string::npos);
  // A range that is all in use (by root) is a local failure too.
  PortHolder root(0, 700, 701);
  ASSERT_EQ(root.bound(), 2);
  auto full = fetch("700-701");
  EXPECT_EQ(full.exit_code, kLocalError) << full.out;
}

TEST_F(FetchwellPorts, RangeUsersMayBindIsNotTaken) {
  ASSERT_TRUE(corvane_test::in_test_netns());
  // Where the admin lets users bind from 800 up, only 600-799 is still the guard's.
  std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << "800";
  PortHolder user(65534, 800, 1023);
  ASSERT_EQ(user.bound(), 224);
  auto probe = fetch("600-1023");
  EXPECT_EQ(probe.exit_code, 0) << probe.out;
  // No part of the range below it: said, and any port is taken.
  auto any = fetch("900-1023");
  EXPECT_EQ(any.exit_code, 0) << any.out;
  EXPECT_NE(any.out.find("below ip_unprivileged_port_start"), std::string::npos) << any.out;
}

// A connection this machine refuses on the way out (a netfilter rule drops its SYN; a full
// conntrack table does the same) never reached the server: Fetchwell's own code, at once,
// not curl's time-out after every retry. A server that keeps silent is still a time-out.
TEST_F(FetchwellPorts, AHandshakeRefusedOnTheWayOutIsALocalError) {
  ASSERT_TRUE(corvane_test::in_test_netns()) << "refusing to touch the machine's own firewall";
  struct Case {
    const char* name;
    std::string ns;  // where the rule is: this machine, or the server's
    const char* hook;
    int exit_code;
  };
  const Case cases[] = {{"refused here", "", "output", kLocalError}, {"server silent", m_b, "input", 28}};
  for (const Case& c : cases) {
    std::vector<std::string> nft = {"/usr/sbin/nft", std::string("add table inet t; add chain inet t c { type filter hook ") +
                                                         c.hook + " priority 0; policy accept; tcp dport != 0 drop; }"};
    if (!c.ns.empty()) nft.insert(nft.begin(), {corvane_test::ip_tool(), "netns", "exec", c.ns});
    ASSERT_EQ(corvane_test::run_program(nft).exit_code, 0) << c.name;
    auto r = corvane_test::run_program({"/usr/bin/env", "CORVANE_PROBE_PORTS=600-1023", CORVANE_FETCHWELL, "-f",
                                        "--retry", "2", "--retry-delay", "1", "--connect-timeout", "2", "--url", m_url},
                                       20000, true);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.out;
    if (c.exit_code == kLocalError) {
      EXPECT_NE(r.out.find("refused on the way out"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("retrying"), std::string::npos) << "a local refusal was retried: " << r.out;
    }
    std::vector<std::string> del = {"/usr/sbin/nft", "delete table inet t"};
    if (!c.ns.empty()) del.insert(del.begin(), {corvane_test::ip_tool(), "netns", "exec", c.ns});
    ASSERT_EQ(corvane_test::run_program(del).exit_code, 0);
  }
}

}  // namespace
