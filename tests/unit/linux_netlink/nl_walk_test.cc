// Dump messages as the kernel might send them and as it never should: what is read stays
// within each message, and a buffer whose lengths do not add up is refused whole.
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/os/linux/nl_walk.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Netlink starts each attribute and message on a 4-byte boundary, so 9 bytes become 12 and 8 stay
// 8.
void pad(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// Each buffer is made at its full size and filled in place, rather than grown by insert.
Bytes attr(std::uint16_t type, const std::string& payload) {
  Bytes b(4 + payload.size());
  // Taken before the padding, because an attribute's length covers its 4-byte header and payload
  // only. "eth0" with its NUL gives length 9 in a buffer of 12 bytes, and the reader has to round
  // up to find the next attribute.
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
  // Attributes begin at the next 4-byte boundary after both headers: 16 + 16 = 32 for a link
  // message, 16 + 8 = 24 for an address message.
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
  // The override changes only what the header claims, never the bytes present, so a test can make
  // the two disagree. Any value from 0 up is used as it is; the negative default means the true
  // size.
  h.nlmsg_len = len_override >= 0 ? static_cast<std::uint32_t>(len_override)
                                  : static_cast<std::uint32_t>(b.size());
  h.nlmsg_type = type;
  std::memcpy(b.data(), &h, sizeof(h));
  return b;
}

// IFF_UP is what the decoded adapter's up flag is checked against.
ifinfomsg link_header(int index) {
  ifinfomsg i{};
  i.ifi_index = index;
  i.ifi_flags = IFF_UP;
  return i;
}

// An exact-size heap copy, so that the sanitizers see a read past the end.
struct Buffer {
  // The size is exactly that of the bytes given, with no spare room as a vector might have. A byte
  // array from new is aligned for the header that msg() casts it to.
  explicit Buffer(const Bytes& b) : data(new std::uint8_t[b.size()]), size(b.size()) {
    // An empty vector may have a null data(), which memcpy must not be given even for a length of
    // 0.
    if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
  }
  const nlmsghdr* msg() const { return reinterpret_cast<const nlmsghdr*>(data.get()); }
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size;
};

TEST(NetlinkMessages, LengthsMustAddUpBeforeAnythingIsWalked) {
  // The length 5 is given so that the NUL belongs to the payload. The message is 32 + 12 = 44
  // bytes, so in the doubled buffer the second one starts at 44.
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
  // The three refused rows hold 32 real bytes each. Their claims fail in different ways:
  // 0xC2C20A0A would be negative as a signed 32-bit number, 200 runs past the buffer, and 8 is
  // less than the 16 of a header. An empty buffer has nothing that fails to add up.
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
  // The attribute is 8 bytes long and has no NUL, so the name's end must come from the attribute
  // length. Reading on to a NUL would run into the next attribute.
  EXPECT_EQ(a.name, "eth0");
  // Here the NUL comes first: of the 11 payload bytes only the 6 before it are the text.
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
  // The message had 16 + 8 + 8 = 32 bytes. Now 31 remain, while the attribute still claims 8 and
  // has only 7.
  m.pop_back();
  const std::uint32_t len = static_cast<std::uint32_t>(m.size());
  // nlmsg_len is the first field of the header. Corrected to 31, it agrees with the buffer again,
  // so the length check passes and it is left to decode_addr to notice the cut attribute.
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
  // Just the 16 header bytes are allocated, so a decoder that looked at its family header would
  // read past the end of the heap block.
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
  // A refused route must not leave a half-filled element in the list.
  EXPECT_TRUE(routes.empty());
}

// A control or data message with the given header fields and payload bytes.
Bytes raw(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint32_t pid,
          const Bytes& payload = {}) {
  // Made at its full, padded size and filled in place (growing it by insert is what GCC 12's
  // -O2 array-bounds check misreads).
  Bytes b((sizeof(nlmsghdr) + payload.size() + 3) / 4 * 4);
  std::copy(payload.begin(), payload.end(), b.begin() + static_cast<std::ptrdiff_t>(sizeof(nlmsghdr)));
  nlmsghdr h{};
  // The padding is counted in the length here, so that messages put one after another leave no gap
  // between them.
  h.nlmsg_len = static_cast<std::uint32_t>(b.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = pid;
  std::memcpy(b.data(), &h, sizeof(h));
  return b;
}

// The kernel puts a negative errno here, and 0 for an acknowledgement; nl_walk is expected to give
// it back as a positive number, so -EPERM comes out as EPERM.
Bytes error_payload(int error) {
  nlmsgerr e{};
  e.error = error;
  const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
  return Bytes(p, p + sizeof(e));
}

TEST(NetlinkMessages, TheWalkEndsAndFailsAsTheDumpSays) {
  // The request the walk is told to expect answers to. Rows with seq + 1 or pid + 1 are foreign to
  // it, whereas 0 in both is accepted as coming from the kernel.
  const std::uint32_t seq = 7, pid = 4242;
  const Bytes data = raw(RTM_NEWLINK, NLM_F_MULTI, seq, pid, Bytes(sizeof(ifinfomsg)));
  struct Case {
    const char* what;
    std::vector<Bytes> msgs;
    // 0 when the dump has ended, kNlMore when the buffer ran out before an end was seen, otherwise
    // an errno value.
    int result;
    int handed;  // messages given to the callback
  } cases[] = {
      {"data, then the end", {data, data, raw(NLMSG_DONE, NLM_F_MULTI, seq, pid)}, 0, 2},
      {"data without an end yet", {data, data}, pal::linux_os::kNlMore, 2},
      {"a no-op and an overrun are skipped",
       {raw(NLMSG_NOOP, 0, seq, pid), data, raw(NLMSG_OVERRUN, 0, seq, pid)}, pal::linux_os::kNlMore, 1},
      {"an error ends it with its errno", {data, raw(NLMSG_ERROR, 0, seq, pid, error_payload(-EPERM)), data},
       EPERM, 1},
      {"an acknowledgement ends it", {raw(NLMSG_ERROR, 0, seq, pid, error_payload(0))}, 0, 0},
      {"an error too short for its code", {raw(NLMSG_ERROR, 0, seq, pid)}, EBADMSG, 0},
      {"another socket's message", {data, raw(RTM_NEWLINK, 0, seq, pid + 1)}, ESRCH, 1},
      {"the answer to another request", {raw(RTM_NEWLINK, 0, seq + 1, pid)}, EPROTO, 0},
      {"a dump the kernel marks interrupted", {data, raw(RTM_NEWLINK, NLM_F_DUMP_INTR, seq, pid)}, EINTR, 1},
      {"the kernel's own messages (seq and pid 0)", {raw(RTM_NEWLINK, 0, 0, 0), raw(NLMSG_DONE, 0, 0, 0)}, 0, 1},
  };
  for (const Case& c : cases) {
    Bytes all;
    for (const Bytes& m : c.msgs) all.insert(all.end(), m.begin(), m.end());
    Buffer b(all);
    // Every row has lengths that add up, so whatever the walk reports comes from the messages'
    // contents.
    ASSERT_TRUE(pal::linux_os::nl_messages_ok(b.data.get(), b.size)) << c.what;
    int handed = 0;
    EXPECT_EQ(pal::linux_os::nl_walk(b.data.get(), b.size, seq, pid, [&](const nlmsghdr*) { ++handed; }),
              c.result)
        << c.what;
    // Messages before a failure have already been handed over when the walk returns it. With data,
    // error, data the callback runs once: nothing after the error is looked at.
    EXPECT_EQ(handed, c.handed) << c.what;
  }
}

// Addresses and port are stored in network byte order, as the kernel sends them. An IPv4 address
// fills only the first 4 of the 16 address bytes, and the destination port stays 0.
inet_diag_msg socket_header(std::uint8_t family, std::uint8_t state, const char* src, const char* dst,
                            std::uint16_t sport, std::uint32_t inode) {
  inet_diag_msg d{};
  d.idiag_family = family;
  d.idiag_state = state;
  inet_pton(family, src, d.id.idiag_src);
  inet_pton(family, dst, d.id.idiag_dst);
  d.id.idiag_sport = htons(sport);
  d.idiag_inode = inode;
  return d;
}

// The decoder that writes only what changed gives, message after message, what the plain
// decoding gives: the runs of a dump where addresses and states repeat and where they change,
// a message it refuses in between, and the family turning from IPv4 to IPv6.
TEST(NetlinkMessages, TheReusingSocketDecoderMatchesThePlainOne) {
  struct Msg {
    std::uint8_t family;
    bool tcp;
    const char* proto;
    Bytes msg;
  };
  auto sock = [](std::uint8_t family, bool tcp, const char* proto, std::uint8_t state, const char* src,
                 const char* dst, std::uint16_t port, std::uint32_t inode) {
    return Msg{family, tcp, proto,
               message(SOCK_DIAG_BY_FAMILY, socket_header(family, state, src, dst, port, inode), {})};
  };
  // Has the right type but nothing behind the header, so both decoders must refuse it. It stands
  // between two good messages to show that a refusal does not disturb what follows.
  nlmsghdr short_one{};
  short_one.nlmsg_len = sizeof(short_one);
  short_one.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  const auto* sp = reinterpret_cast<const std::uint8_t*>(&short_one);
  // The order matters, since each message is decoded on top of the one before. From the first to
  // the second only port and inode change, the third brings a new state and remote address, and
  // the sixth switches to IPv6.
  const Msg msgs[] = {
      sock(AF_INET, true, "TCP", 10, "127.0.0.1", "0.0.0.0", 20000, 1),
      sock(AF_INET, true, "TCP", 10, "127.0.0.1", "0.0.0.0", 20001, 2),
      sock(AF_INET, true, "TCP", 1, "127.0.0.1", "198.18.0.9", 20002, 3),
      {AF_INET, true, "TCP", Bytes(sp, sp + sizeof(short_one))},
      sock(AF_INET, true, "TCP", 1, "10.20.30.40", "198.18.0.9", 20003, 4),
      sock(AF_INET6, true, "TCP6", 10, "::1", "::", 20004, 5),
      sock(AF_INET6, true, "TCP6", 10, "::1", "::", 20005, 6),
      sock(AF_INET6, true, "TCP6", 10, "::ffff:198.18.0.1", "::", 20006, 7),
      sock(AF_INET, false, "UDP", 7, "127.0.0.1", "0.0.0.0", 20007, 8),
      sock(AF_INET, false, "UDP", 1, "127.0.0.1", "198.18.0.9", 20008, 9),
      sock(AF_INET6, false, "UDP6", 7, "fe80::1", "::", 20009, 10),
  };
  // The decoder and its entry live across the whole loop, while plain is new for each message. A
  // field wrongly taken as unchanged would therefore keep the value of an earlier message and
  // differ from plain.
  pal::linux_os::SocketDecoder decoder;
  pal::SocketEntry reused;
  for (std::size_t i = 0; i < sizeof(msgs) / sizeof(msgs[0]); ++i) {
    const Msg& m = msgs[i];
    Buffer b(m.msg);
    pal::SocketEntry plain;
    // Copied before decoding, to show that a refused message leaves the local address alone. The
    // decoder may go on relying on that value for the next message.
    const pal::SocketEntry before = reused;
    const bool ok = pal::linux_os::decode_socket(b.msg(), m.family, m.tcp, m.proto, plain);
    ASSERT_EQ(decoder.decode(b.msg(), m.family, m.tcp, m.proto, reused), ok) << "message " << i;
    if (!ok) {
      EXPECT_EQ(reused.local_ip, before.local_ip) << "message " << i;
      continue;
    }
    EXPECT_EQ(reused.proto, plain.proto) << "message " << i;
    EXPECT_EQ(reused.local_ip, plain.local_ip) << "message " << i;
    EXPECT_EQ(reused.local_port, plain.local_port) << "message " << i;
    EXPECT_EQ(reused.remote_ip, plain.remote_ip) << "message " << i;
    EXPECT_EQ(reused.remote_port, plain.remote_port) << "message " << i;
    EXPECT_EQ(reused.state, plain.state) << "message " << i;
    EXPECT_EQ(reused.inode, plain.inode) << "message " << i;
  }
}

}  // namespace
