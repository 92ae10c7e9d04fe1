// The connection table against `ss -tuna` on a namespace holding 10,000 sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "runtime/os/linux/linux_internal.h"
#include "tests/integration/linux/topology.h"

namespace lab {
namespace {

// "tcp LISTEN 127.0.0.1:20000 *:0": wildcard addresses as "*", IPv6 without brackets.
std::string norm_host(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto pct = h.find('%');
  if (pct != std::string::npos) h.resize(pct);
  if (h == "::" || h == "*") return "*";
  return h;
}

std::string norm_endpoint(const std::string& ep) {
  auto colon = ep.rfind(':');
  if (colon == std::string::npos) return ep;
  std::string port = ep.substr(colon + 1);
  return norm_host(ep.substr(0, colon)) + ":" + (port == "*" ? "0" : port);
}

std::map<std::string, int> from_ss(const std::string& text) {
  std::map<std::string, int> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string netid, state, rq, sq, local, peer;
    if (!(f >> netid >> state >> rq >> sq >> local >> peer)) continue;
    ++out[netid + " " + state + " " + norm_endpoint(local) + " " + norm_endpoint(peer)];
  }
  return out;
}

std::map<std::string, int> from_ours(const std::vector<pal::SocketEntry>& list) {
  std::map<std::string, int> out;
  for (const pal::SocketEntry& e : list) {
    std::string proto = e.proto.rfind("TCP", 0) == 0 ? "tcp" : "udp";
    ++out[proto + " " + e.state + " " + norm_host(e.local_ip) + ":" +
          std::to_string(e.local_port) + " " + norm_host(e.remote_ip) + ":" +
          std::to_string(e.remote_port)];
  }
  return out;
}

// Opens sockets of every kind in the calling namespace; returns how many are open.
int open_sockets(int tcp4, int tcp6, int udp4, int udp6, int pairs) {
  int open_count = 0;
  auto bound = [&](int family, int type, int port) {
    int fd = socket(family, type, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (rc != 0 || (type == SOCK_STREAM && listen(fd, 1024) != 0)) {
      close(fd);
      return -1;
    }
    ++open_count;
    return fd;
  };
  for (int i = 0; i < tcp4; ++i) bound(AF_INET, SOCK_STREAM, 20000 + i);
  for (int i = 0; i < tcp6; ++i) bound(AF_INET6, SOCK_STREAM, 20000 + i);
  for (int i = 0; i < udp4; ++i) bound(AF_INET, SOCK_DGRAM, 20000 + i);
  for (int i = 0; i < udp6; ++i) bound(AF_INET6, SOCK_DGRAM, 20000 + i);
  // Established pairs: the client ends and the server ends still waiting to be accepted.
  for (int i = 0; i < pairs; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) open_count += 2;
  }
  return open_count;
}

using ConnectionsTest = NamespaceTest;

TEST_F(ConnectionsTest, TableMatchesSsWithTenThousandSockets) {
  std::string ns = lab_.add("socks");
  ASSERT_FALSE(ns.empty());
  ASSERT_TRUE(lab_.ip(ns, {"link", "set", "lo", "up"}));
  auto out = in_ns(ns, [] {
    rlimit lim{20000, 20000};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("no rlimit");
    int opened = open_sockets(4000, 1000, 4000, 500, 250);
    std::vector<pal::SocketEntry> list;
    int rc = pal::linux_os::list_sockets(list);
    auto ss = run({"ss", "-tuna"});
    std::ostringstream s;
    s << opened << " " << rc << "\n";
    for (const auto& [k, n] : from_ours(list)) s << "O " << n << " " << k << "\n";
    s << "--\n" << ss.value_or("");
    return s.str();
  }, 120000);
  ASSERT_TRUE(out);
  auto cut = out->find("--\n");
  ASSERT_NE(cut, std::string::npos) << out->substr(0, 200);
  std::istringstream head(out->substr(0, cut));
  int opened = 0, rc = -1;
  head >> opened >> rc;
  EXPECT_EQ(opened, 10000);
  EXPECT_EQ(rc, 0);
  std::map<std::string, int> ours;
  std::string line;
  while (std::getline(head, line)) {
    if (line.rfind("O ", 0) != 0) continue;
    std::istringstream f(line.substr(2));
    int n = 0;
    f >> n;
    std::string key;
    std::getline(f, key);
    ours[key.substr(1)] = n;
  }
  std::map<std::string, int> theirs = from_ss(out->substr(cut + 3));
  int total = 0;
  for (const auto& [k, n] : ours) total += n;
  EXPECT_EQ(total, 10000);
  EXPECT_EQ(ours.size(), theirs.size());
  int shown = 0;
  for (const auto& [k, n] : theirs) {
    auto it = ours.find(k);
    if ((it == ours.end() || it->second != n) && shown++ < 10)
      ADD_FAILURE() << "ss has " << n << " x " << k << ", we have "
                    << (it == ours.end() ? 0 : it->second);
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(ours.count("tcp LISTEN ::1:20999 *:0"));
  EXPECT_TRUE(ours.count("udp UNCONN 127.0.0.1:23999 *:0") == 0);  // IPv4 wildcard stays dotted
  EXPECT_TRUE(ours.count("udp UNCONN 127.0.0.1:23999 0.0.0.0:0"));
}

TEST(SocketStateNames, FollowSs) {
  const std::pair<int, const char*> cases[] = {
      {1, "ESTAB"},      {2, "SYN-SENT"},   {3, "SYN-RECV"}, {4, "FIN-WAIT-1"},
      {5, "FIN-WAIT-2"}, {6, "TIME-WAIT"},  {7, "UNCONN"},   {8, "CLOSE-WAIT"},
      {9, "LAST-ACK"},   {10, "LISTEN"},    {11, "CLOSING"}, {12, "SYN-RECV"},
      {0, "UNKNOWN"},    {99, "UNKNOWN"},   {-1, "UNKNOWN"},
  };
  for (const auto& [state, name] : cases) EXPECT_STREQ(pal::linux_os::tcp_state_name(state), name);
}

}  // namespace
}  // namespace lab
