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
#include "tests/unit/agent/child_process.h"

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

}  // namespace
