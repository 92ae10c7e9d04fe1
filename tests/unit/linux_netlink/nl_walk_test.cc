// Dump messages as the kernel might send them and as it never should: what is read stays
// within each message, and a buffer whose lengths do not add up is refused whole.
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/os/linux/nl_walk.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void pad(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// Each buffer is made at its full size and filled in place, rather than grown by insert.
Bytes attr(std::uint16_t type, const std::string& payload) {
  Bytes b(4 + payload.size());
  const std::uint16_t len = static_cast<std::uint16_t>(b.size());
  std::memcpy(b.data(), &len, 2);
  std::memcpy(b.data() + 2, &type, 2);
  std::copy(payload.begin(), payload.end(), b.begin() + 4);
  pad(b);
  return b;
}

// One message: header, family header, attributes; len_override replaces nlmsg_len.
template <class Family>
Bytes message(std::uint16_t type, const Family& fam, const std::vector<Bytes>& attrs,
              std::int64_t len_override = -1) {
  const std::size_t head = (sizeof(nlmsghdr) + sizeof(Family) + 3) / 4 * 4;
  std::size_t total = head;
  for (const Bytes& a : attrs) total += a.size();
  Bytes b(total);
  std::memcpy(b.data() + sizeof(nlmsghdr), &fam, sizeof(Family));
  std::size_t at = head;
  for (const Bytes& a : attrs) {
    std::copy(a.begin(), a.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    at += a.size();
  }
  nlmsghdr h{};
  h.nlmsg_len = len_override >= 0 ? static_cast<std::uint32_t>(len_override)
                                  : static_cast<std::uint32_t>(b.size());
  h.nlmsg_type = type;
  std::memcpy(b.data(), &h, sizeof(h));
  return b;
}

ifinfomsg link_header(int index) {
  ifinfomsg i{};
  i.ifi_index = index;
  i.ifi_flags = IFF_UP;
  return i;
}

// An exact-size heap copy, so that the sanitizers see a read past the end.
struct Buffer {
  explicit Buffer(const Bytes& b) : data(new std::uint8_t[b.size()]), size(b.size()) {
    if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
  }
  const nlmsghdr* msg() const { return reinterpret_cast<const nlmsghdr*>(data.get()); }
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size;
};

TEST(NetlinkMessages, LengthsMustAddUpBeforeAnythingIsWalked) {
  const Bytes one = message(RTM_NEWLINK, link_header(2), {attr(IFLA_IFNAME, std::string("eth0\0", 5))});
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  struct Case {
    const char* what;
    Bytes buf;
    bool ok;
  } cases[] = {
      {"one message", one, true},
      {"two messages", two, true},
      {"empty buffer", {}, true},
      {"a length past 2 GiB", message(RTM_NEWLINK, link_header(2), {}, 0xC2C20A0Aull), false},
      {"a length past the buffer", message(RTM_NEWLINK, link_header(2), {}, 200), false},
      {"a length shorter than a header", message(RTM_NEWLINK, link_header(2), {}, 8), false},
  };
  for (const Case& c : cases) {
    Buffer b(c.buf);
    EXPECT_EQ(pal::linux_os::nl_messages_ok(b.data.get(), b.size), c.ok) << c.what;
  }
}

TEST(NetlinkMessages, AttributesAreReadWithinTheirLength) {
  // A name that fills its attribute without a terminating NUL, then a too-short alias.
  Buffer b(message(RTM_NEWLINK, link_header(7),
                   {attr(IFLA_IFNAME, "eth0"), attr(IFLA_ADDRESS, "\x02\xAA\xBB\xCC\xDD\xEE"),
                    attr(IFLA_IFALIAS, std::string("office\0junk", 11))}));
  ASSERT_TRUE(pal::linux_os::nl_messages_ok(b.data.get(), b.size));
  pal::Adapter a;
  ASSERT_TRUE(pal::linux_os::decode_link(b.msg(), a));
  EXPECT_EQ(a.index, 7u);
  EXPECT_TRUE(a.up);
  EXPECT_EQ(a.name, "eth0");
  EXPECT_EQ(a.desc, "office");
  EXPECT_EQ(a.mac, "02:AA:BB:CC:DD:EE");
}

TEST(NetlinkMessages, AnAttributeCutByTheMessageEndIsNotRead) {
  // The last message of a buffer, unpadded, ends inside its address attribute.
  ifaddrmsg fam{};
  fam.ifa_family = AF_INET;
  fam.ifa_prefixlen = 24;
  fam.ifa_index = 2;
  Bytes m = message(RTM_NEWADDR, fam, {attr(IFA_LOCAL, std::string("\xC6\x12\x00\x02", 4))});
  m.pop_back();
  const std::uint32_t len = static_cast<std::uint32_t>(m.size());
  std::memcpy(m.data(), &len, 4);
  Buffer b(m);
  ASSERT_TRUE(pal::linux_os::nl_messages_ok(b.data.get(), b.size));
  unsigned index = 0;
  pal::NetAddr addr;
  EXPECT_FALSE(pal::linux_os::decode_addr(b.msg(), index, addr));
}

TEST(NetlinkMessages, MessagesTooShortForTheirFamilyHeaderAreSkipped) {
  // A bare netlink header claims to be each kind of message the backend reads.
  nlmsghdr h{};
  h.nlmsg_len = sizeof(h);
  Bytes bare(sizeof(h));
  std::memcpy(bare.data(), &h, sizeof(h));
  Buffer b(bare);
  pal::Adapter a;
  unsigned index = 0;
  pal::NetAddr addr;
  std::vector<pal::linux_os::Route> routes;
  pal::ArpEntry e;
  pal::SocketEntry s;
  EXPECT_FALSE(pal::linux_os::decode_link(b.msg(), a));
  EXPECT_FALSE(pal::linux_os::decode_addr(b.msg(), index, addr));
  EXPECT_FALSE(pal::linux_os::decode_default_route(b.msg(), routes));
  EXPECT_FALSE(pal::linux_os::decode_neighbour(b.msg(), e, index));
  EXPECT_FALSE(pal::linux_os::decode_socket(b.msg(), AF_INET, true, "TCP", s));
  EXPECT_TRUE(routes.empty());
}

}  // namespace
