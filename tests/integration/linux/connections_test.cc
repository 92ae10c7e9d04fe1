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
  // The length check keeps front() and back() off an empty string. "[::1]" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto pct = h.find('%');
  if (pct != std::string::npos) h.resize(pct);
  if (h == "::" || h == "*") return "*";
  return h;
}

std::string norm_endpoint(const std::string& ep) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:20000"
  // splits into "[::1]" and "20000".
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
    // Queue lengths are read only to get past them, and columns after the peer are ignored. A line
    // with fewer than six fields is dropped.
    if (!(f >> netid >> state >> rq >> sq >> local >> peer)) continue;
    // Counting instead of collecting a set keeps two sockets with the same text from passing for
    // one.
    ++out[netid + " " + state + " " + norm_endpoint(local) + " " + norm_endpoint(peer)];
  }
  return out;
}

std::map<std::string, int> from_ours(const std::vector<pal::SocketEntry>& list) {
  std::map<std::string, int> out;
  for (const pal::SocketEntry& e : list) {
    // ss names both address families "tcp" or "udp", so TCP6 has to lose its suffix here; the
    // family still shows in the addresses.
    std::string proto = e.proto.rfind("TCP", 0) == 0 ? "tcp" : "udp";
    ++out[proto + " " + e.state + " " + norm_host(e.local_ip) + ":" +
          std::to_string(e.local_port) + " " + norm_host(e.remote_ip) + ":" +
          std::to_string(e.remote_port)];
  }
  return out;
}

// The i-th socket of the table: 4,000 TCP and 1,000 TCP6 listeners, 4,000 UDP and 500 UDP6
// bound sockets, then 250 connections to the first listener (each a client end and a
// server end waiting to be accepted): 10,000 sockets from 9,750 opens.
constexpr int kOpens = 9750;
bool open_one(int i) {
  int family = AF_INET, type = SOCK_STREAM, port = 20000 + i;
  // These 250 opens (9500 to 9749) need the listener of i = 0 on port 20000 to exist already.
  // Nobody accepts them, so they wait in its backlog of 1024.
  if (i >= 9500) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  // The branches run from the highest range down, each restarting at port 20000: i = 9499 gives
  // UDP6 port 20499, i = 8999 UDP port 23999, i = 4999 TCP6 port 20999.
  if (i >= 9000) {
    family = AF_INET6, type = SOCK_DGRAM, port = 20000 + i - 9000;
  } else if (i >= 5000) {
    type = SOCK_DGRAM, port = 20000 + i - 5000;
  } else if (i >= 4000) {
    family = AF_INET6, port = 20000 + i - 4000;
  }
  int fd = socket(family, type, 0);
  if (fd < 0) return false;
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
    return false;
  }
  // The descriptor is left open on purpose: the socket has to last as long as the helper process
  // that opened it.
  return true;
}

using ConnectionsTest = NamespaceTest;

TEST_F(ConnectionsTest, TableMatchesSsWithTenThousandSockets) {
  std::string ns = lab_.add("socks");
  ASSERT_FALSE(ns.empty());
  ASSERT_TRUE(lab_.ip(ns, {"link", "set", "lo", "up"}));
  auto out = in_ns(ns, [] {
    // The first helper holds the listener that the connections go to.
    SocketFarm farm;
    // With 5000 per helper there are two: 0 to 4999, then 5000 to 9749. The second is forked only
    // after the first has reported.
    int opened = farm.start(kOpens, 5000, open_one);
    std::vector<pal::SocketEntry> list;
    int rc = pal::linux_os::list_sockets(list);
    // The sockets handed on one by one (one entry, rewritten only where it changes) are the
    // listing's, in its order.
    std::size_t same = 0, streamed = 0;
    int each_rc = pal::linux_os::each_socket([&](const pal::SocketEntry& e) {
      // Null once the stream runs past the listing, so surplus entries raise streamed but not
      // same.
      const pal::SocketEntry* l = streamed < list.size() ? &list[streamed] : nullptr;
      ++streamed;
      if (l && l->proto == e.proto && l->local_ip == e.local_ip && l->local_port == e.local_port &&
          l->remote_ip == e.remote_ip && l->remote_port == e.remote_port && l->state == e.state &&
          l->inode == e.inode)
        ++same;
    });
    // Runs in this child, hence in the same namespace, while the farm still holds its sockets.
    auto ss = run({"ss", "-tuna"});
    std::ostringstream s;
    s << opened << " " << rc << " " << each_rc << " " << streamed << " " << same << "\n";
    for (const auto& [k, n] : from_ours(list)) s << "O " << n << " " << k << "\n";
    s << "--\n" << ss.value_or("");
    return s.str();
  }, 120000);
  ASSERT_TRUE(out);
  auto cut = out->find("--\n");
  ASSERT_NE(cut, std::string::npos) << out->substr(0, 200);
  std::istringstream head(out->substr(0, cut));
  int opened = 0, rc = -1, each_rc = -1;
  std::size_t streamed = 0, same = 0;
  head >> opened >> rc >> each_rc >> streamed >> same;
  EXPECT_EQ(opened, kOpens);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(each_rc, 0);
  EXPECT_EQ(streamed, 10000u);
  EXPECT_EQ(same, 10000u);
  std::map<std::string, int> ours;
  std::string line;
  while (std::getline(head, line)) {
    // Also skips the empty remainder of the first line, which the number extraction above leaves
    // unread.
    if (line.rfind("O ", 0) != 0) continue;
    std::istringstream f(line.substr(2));
    int n = 0;
    f >> n;
    std::string key;
    std::getline(f, key);
    // Drops the blank that stays in front of the key after the count is read.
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
    // At most ten differences are spelled out; the comparison of the whole maps below still
    // catches the rest, including keys only our table has.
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
  // State 12 shares its name with 3, and numbers outside the table, negative ones too, must give
  // "UNKNOWN" rather than read past it.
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
