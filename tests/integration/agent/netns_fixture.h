// Test namespaces: two network namespaces joined by a veth pair with lab addresses
// (198.18.0.0/15), entered by the test thread only after the guard has checked that it is
// not in the machine's own namespace. Everything made here is removed in TearDown.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace corvane_test {

inline std::string ns_link(const char* path) {
  char buf[128] = {0};
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The namespace this test process started in, taken before any test could move it.
inline const std::string g_start_netns = ns_link("/proc/self/ns/net");

// True only when this thread is in a network namespace other than the machine's: neither
// pid 1's (when it can be read) nor the one this process started in.
inline bool in_test_netns() {
  const std::string init = ns_link("/proc/1/ns/net");
  const std::string self = ns_link("/proc/self/ns/net");
  const std::string thread = ns_link("/proc/thread-self/ns/net");
  if (g_start_netns.empty() || self.empty() || thread.empty()) return false;
  for (const std::string& machine : {init, g_start_netns})
    if (!machine.empty() && (self == machine || thread == machine)) return false;
  return true;
}

inline std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

inline bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ip_tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, 10000).exit_code == 0;
}

// Sets one sysctl of a test namespace (by its name), as "key=value".
inline bool sysctl_in(const std::string& netns, const std::string& setting) {
  return run_program({ip_tool(), "netns", "exec", netns, "sysctl", "-qw", setting}, 10000).exit_code == 0;
}

// Link va of the test namespace ns (the calling thread's) on both stacks: IPv6 turned on
// there (some lab set-ups turn it off), a global IPv6 address, and the IPv4 and IPv6 default
// routes (via gw4 and 2001:db8:77::2).
inline bool dual_stack_va(const std::string& ns, const std::string& gw4) {
  return sysctl_in(ns, "net.ipv6.conf.all.disable_ipv6=0") &&
         sysctl_in(ns, "net.ipv6.conf.va.disable_ipv6=0") &&
         ip({"addr", "add", "2001:db8:77::1/64", "dev", "va", "nodad"}) &&
         ip({"route", "add", "default", "via", gw4}) &&
         ip({"-6", "route", "add", "default", "via", "2001:db8:77::2", "dev", "va"});
}

// What the kernel knows of addresses and routes, in a form two moments can be compared by:
// sorted lines, since routes of the same prefix list in the order they were made.
inline std::string net_view() {
  std::string v;
  for (const std::vector<std::string>& q : {std::vector<std::string>{"-4", "-o", "addr", "show"},
                                            {"-6", "-o", "addr", "show", "scope", "global"},
                                            {"-4", "route", "show", "table", "main"},
                                            {"-6", "route", "show", "table", "main"}}) {
    std::vector<std::string> argv = {ip_tool()};
    argv.insert(argv.end(), q.begin(), q.end());
    v += run_program(argv).out;
  }
  std::vector<std::string> lines;
  for (size_t p = 0, e; p < v.size(); p = e + 1) {
    e = v.find('\n', p);
    if (e == std::string::npos) e = v.size();
    lines.push_back(v.substr(p, e - p));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Bounded ICMP echo from the current namespace: at most `tries` requests, each waiting
// wait_ms for its reply. Returns how many were answered. mark: the socket mark (0 none).
inline int echo_replies(const std::string& dest, int tries, int wait_ms, uint32_t mark = 0) {
  int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) return -1;
  if (mark && ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    ::close(s);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, dest.c_str(), &to.sin_addr);
  const uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
  int answered = 0;
  for (int seq = 1; seq <= tries; ++seq) {
    unsigned char pkt[16] = {0};
    auto* h = reinterpret_cast<icmphdr*>(pkt);
    h->type = ICMP_ECHO;
    h->un.echo.id = htons(id);
    h->un.echo.sequence = htons(static_cast<uint16_t>(seq));
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof pkt; i += 2) sum += static_cast<uint32_t>(pkt[i] << 8 | pkt[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    h->checksum = htons(static_cast<uint16_t>(~sum));
    if (::sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);  // a dropped send: wait as for a reply
      continue;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < end) {
      pollfd pf{s, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      unsigned char buf[1500];
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(icmphdr))) continue;
      const auto* iph = reinterpret_cast<const iphdr*>(buf);
      const auto* r = reinterpret_cast<const icmphdr*>(buf + iph->ihl * 4);
      got = r->type == ICMP_ECHOREPLY && ntohs(r->un.echo.id) == id &&
            ntohs(r->un.echo.sequence) == seq;
    }
    if (got) ++answered;
  }
  ::close(s);
  return answered;
}

// Two namespaces A (client, 198.18.77.1) and B (peer, 198.18.77.2) joined by veth.
// The test thread is moved into A for the test and back out in TearDown.
class NetnsPair : public ::testing::Test {
 protected:
  static constexpr const char* kAddrA = "198.18.77.1";
  static constexpr const char* kAddrB = "198.18.77.2";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes network namespaces";
    make_pair("cvt", kAddrA, kAddrB);
  }

  void TearDown() override {
    leave();
    if (m_made_a) ip({"netns", "del", m_a});
    if (m_made_b) ip({"netns", "del", m_b});
  }

  // Makes A and B (named by the prefix and this process) with the two addresses and moves
  // the test thread into A. A fixture's SetUp that goes on after it checks IsSkipped() and
  // HasFatalFailure() first.
  void make_pair(const std::string& prefix, const char* addr_a, const char* addr_b) {
    if (ip_tool().empty()) GTEST_SKIP() << "needs the ip tool (iproute2)";
    const std::string tag = std::to_string(::getpid());
    m_a = prefix + tag + "a";
    m_b = prefix + tag + "b";
    ASSERT_TRUE(ip({"netns", "add", m_a}));
    m_made_a = true;
    ASSERT_TRUE(ip({"netns", "add", m_b}));
    m_made_b = true;
    ASSERT_TRUE(enter(m_a));
    // From here on every link change happens inside the test's namespaces.
    ASSERT_TRUE(ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", m_b}));
    ASSERT_TRUE(ip({"addr", "add", std::string(addr_a) + "/24", "dev", "va"}));
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ip({"link", "set", "va", "up"}));
    ASSERT_TRUE(ip({"-n", m_b, "addr", "add", std::string(addr_b) + "/24", "dev", "vb"}));
    ASSERT_TRUE(ip({"-n", m_b, "link", "set", "lo", "up"}));
    ASSERT_TRUE(ip({"-n", m_b, "link", "set", "vb", "up"}));
    // The link needs a moment before it carries traffic.
    for (int i = 0; i < 20 && echo_replies(addr_b, 1, 200) != 1; ++i) {
    }
  }

  // Moves the test thread into the named namespace; false (and nothing done) otherwise.
  bool enter(const std::string& name) {
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_home < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    return in_test_netns();
  }

  void leave() {
    if (m_home >= 0) {
      ::setns(m_home, CLONE_NEWNET);
      ::close(m_home);
      m_home = -1;
    }
  }

  // Runs fn with the test thread in the named namespace of this test, then back; -1 when
  // it could not go there.
  template <typename F>
  int in_ns(const std::string& name, F fn) {
    int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    int r = -1;
    if (home >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
      if (in_test_netns()) r = fn();
      ::setns(home, CLONE_NEWNET);
    }
    if (fd >= 0) ::close(fd);
    if (home >= 0) ::close(home);
    return r;
  }

  std::string m_a, m_b;
  bool m_made_a = false, m_made_b = false;
  int m_home = -1;
};

// A third namespace C (a container or VM, 198.18.78.2) behind A, which routes for it: C's
// traffic to B is forwarded by A. The test thread stays in A.
class RoutedNetns : public NetnsPair {
 protected:
  static constexpr const char* kAddrC = "198.18.78.2";

  void SetUp() override {
    NetnsPair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_c = "cvt" + std::to_string(::getpid()) + "c";
    ASSERT_TRUE(ip({"netns", "add", m_c}));
    m_made_c = true;
    ASSERT_TRUE(in_test_netns());
    ASSERT_TRUE(ip({"link", "add", "vc", "type", "veth", "peer", "name", "vd", "netns", m_c}));
    ASSERT_TRUE(ip({"addr", "add", "198.18.78.1/24", "dev", "vc"}));
    ASSERT_TRUE(ip({"link", "set", "vc", "up"}));
    ASSERT_TRUE(ip({"-n", m_c, "addr", "add", std::string(kAddrC) + "/24", "dev", "vd"}));
    ASSERT_TRUE(ip({"-n", m_c, "link", "set", "vd", "up"}));
    ASSERT_TRUE(ip({"-n", m_c, "route", "add", "default", "via", "198.18.78.1"}));
    ASSERT_TRUE(ip({"-n", m_b, "route", "add", "198.18.78.0/24", "via", kAddrA}));
    // Forwarding is a setting of A's own namespace.
    ASSERT_TRUE(sysctl_in(m_a, "net.ipv4.ip_forward=1"));
    for (int i = 0; i < 20 && in_ns(m_c, [] { return echo_replies(kAddrB, 1, 200); }) != 1; ++i) {
    }
  }

  void TearDown() override {
    NetnsPair::TearDown();
    if (m_made_c) ip({"netns", "del", m_c});
  }

  std::string m_c;
  bool m_made_c = false;
};

}  // namespace corvane_test
