// The backend's netlink socket against the kernel, in a namespace of the test's own: an
// acknowledged request gives the kernel's answer, and a dump the kernel marks interrupted
// is read to its end, so that the same socket answers the next request rightly.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/os/linux/nl_socket.h"
#include "tests/integration/linux/topology.h"

namespace lab {
namespace {

using pal::linux_os::nl_request;
using pal::linux_os::NlSocket;

constexpr unsigned kMissingIndex = 999999;

int get_link(NlSocket& nl, unsigned index) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifinfomsg* ifm;
  nlmsghdr* nlh = nl_request(buf, RTM_GETLINK, NLM_F_REQUEST, ifm);
  ifm->ifi_index = static_cast<int>(index);
  return nl.request(nlh);
}

int set_up(NlSocket& nl, unsigned index) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifinfomsg* ifm;
  nlmsghdr* nlh = nl_request(buf, RTM_NEWLINK, NLM_F_REQUEST, ifm);
  ifm->ifi_index = static_cast<int>(index);
  ifm->ifi_change = IFF_UP;
  ifm->ifi_flags = IFF_UP;
  return nl.request(nlh);
}

// Adds the IPv4 address a (network order) as a /32 to the link; NLM_F_EXCL as Torvane asks.
int add_addr(NlSocket& nl, unsigned index, std::uint32_t a) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifaddrmsg* ifa;
  nlmsghdr* nlh = nl_request(buf, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, ifa);
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = 32;
  ifa->ifa_index = index;
  mnl_attr_put_u32(nlh, IFA_LOCAL, a);
  mnl_attr_put_u32(nlh, IFA_ADDRESS, a);
  return nl.request(nlh);
}

// The i-th of the test's addresses, in 198.19.0.0/16.
std::uint32_t lab_addr(unsigned i) { return htonl(0xC6130000u + 1 + i); }

// The link's IPv4 addresses in one dump; on_message runs at each message (before it is counted).
int dump_addrs(NlSocket& nl, unsigned index, int& count, const std::function<void()>& on_message) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifaddrmsg* ifa;
  nlmsghdr* nlh = nl_request(buf, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, ifa);
  ifa->ifa_family = AF_INET;
  count = 0;
  auto fn = [&](const nlmsghdr* m) {
    on_message();
    auto* got = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    count += m->nlmsg_type == RTM_NEWADDR && got->ifa_index == index;
  };
  return nl.dump(nlh, fn);
}

using NlSocketTest = NamespaceTest;

TEST_F(NlSocketTest, AnAcknowledgedRequestGivesTheKernelsAnswer) {
  const std::string ns = lab_.add("ack");
  ASSERT_FALSE(ns.empty());
  auto got = in_ns(ns, [] {
    NlSocket nl(NETLINK_ROUTE);
    if (!nl.ok()) return std::string("open ") + std::strerror(nl.error());
    const unsigned lo = if_nametoindex("lo");
    // Each after an error too: the socket keeps step with its answers.
    const struct {
      const char* what;
      std::function<int()> ask;
    } cases[] = {
        {"query lo", [&] { return get_link(nl, lo); }},
        {"query missing", [&] { return get_link(nl, kMissingIndex); }},
        {"set up missing", [&] { return set_up(nl, kMissingIndex); }},
        {"set up lo", [&] { return set_up(nl, lo); }},
        {"add", [&] { return add_addr(nl, lo, lab_addr(0)); }},
        {"add again", [&] { return add_addr(nl, lo, lab_addr(0)); }},
        {"query lo again", [&] { return get_link(nl, lo); }},
    };
    std::ostringstream s;
    for (const auto& c : cases) s << c.what << ": " << c.ask() << "\n";
    return s.str();
  });
  ASSERT_TRUE(got);
  std::ostringstream want;
  want << "query lo: 0\nquery missing: " << ENODEV << "\nset up missing: " << ENODEV
       << "\nset up lo: 0\nadd: 0\nadd again: " << EEXIST << "\nquery lo again: 0\n";
  EXPECT_EQ(*got, want.str());
}

// Needs no root.
TEST(NlSocket, ASocketThatCouldNotOpenSaysWhyAndSendsNothing) {
  NlSocket nl(MAX_LINKS - 1);  // no such bus
  ASSERT_FALSE(nl.ok());
  EXPECT_NE(nl.error(), 0);
  EXPECT_EQ(get_link(nl, 1), nl.error());
  int count = -1;
  EXPECT_EQ(dump_addrs(nl, 1, count, [] {}), nl.error());
  EXPECT_EQ(count, 0);
}

TEST_F(NlSocketTest, AnInterruptedDumpIsReadToItsEndAndTheSocketTakesTheNext) {
  const std::string ns = lab_.add("intr");
  ASSERT_FALSE(ns.empty());
  ASSERT_TRUE(lab_.ip(ns, {"link", "add", "many0", "type", "veth", "peer", "name", "many1"}));
  // Enough addresses for a dump of several reads (the kernel sends at most 32 KiB a read).
  constexpr unsigned kAddrs = 3000;
  auto got = in_ns(ns, [] {
    NlSocket nl(NETLINK_ROUTE), other(NETLINK_ROUTE);
    const unsigned index = if_nametoindex("many0");
    for (unsigned i = 0; i < kAddrs; ++i) {
      if (int e = add_addr(other, index, lab_addr(i))) return "add " + std::to_string(e);
    }
    // One more address while the first messages are taken: the table changed mid-dump.
    bool changed = false;
    int count = 0;
    const int first = dump_addrs(nl, index, count, [&] {
      if (!changed) changed = add_addr(other, index, lab_addr(kAddrs)) == 0;
    });
    const int second = dump_addrs(nl, index, count, [] {});
    std::ostringstream s;
    s << "changed " << changed << " first " << first << " second " << second << " count " << count;
    return s.str();
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "changed 1 first " + std::to_string(EINTR) + " second 0 count " +
                      std::to_string(kAddrs + 1));
}

}  // namespace
}  // namespace lab
