// The backend's parsers of kernel data and of replies from the network.
#include <arpa/inet.h>
#include <netinet/ip_icmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/os/linux/linux_internal.h"
#include "runtime/os/linux/os_linux.h"

namespace {

using namespace pal::linux_os;

// The %s stands third among the values, under InReceives in the line of names above it, so a
// parser has to pair the two Ip lines by position. The Icmp pair follows so that the text goes on
// past the line wanted.
const char* kSnmp =
    "Ip: Forwarding DefaultTTL InReceives InHdrErrors\n"
    "Ip: 1 64 %s 0\n"
    "Icmp: InMsgs InErrors\n"
    "Icmp: 5 0\n";

// Fills the InReceives column with any text, so a test can put numbers and malformed values in the
// same place.
std::string snmp(const char* value) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), kSnmp, value);
  return buf;
}

TEST(InReceives, ParsesTheIpLine) {
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t value;
  };
  // The parser's result is 32 bits wide, so larger counts are kept modulo 2^32: 4294967301 -
  // 4294967296 = 5. A sign, trailing letters, or a name without its value must fail rather than
  // give a number.
  const Case cases[] = {
      {snmp("12345"), true, 12345},
      {snmp("4294967295"), true, 4294967295u},
      {snmp("4294967296"), true, 0},            // a 64-bit count wraps like the 32-bit one
      {snmp("4294967301"), true, 5},
      {snmp("-1"), false, 0},
      {snmp("12x"), false, 0},
      {"Ip: Forwarding InReceives\nIp: 1\n", false, 0},  // value missing
      {"Ip: Forwarding DefaultTTL\nIp: 1 64\n", false, 0},  // field missing
      {"Ip: Forwarding InReceives\n", false, 0},            // no value line
      {"Icmp: InMsgs\nIcmp: 5\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t v = 0;
    EXPECT_EQ(parse_in_receives(c.text, v), c.ok) << c.text;
    // The value is compared only on success; what a failed parse leaves in v is not part of the
    // contract tested here.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(InReceives, MissingOrBrokenFileIsAnError) {
  char tmpl[] = "/tmp/qfl-snmp-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/good") << snmp("77");
  std::ofstream(dir + "/broken") << "Ip: nothing here\n";
  struct Case {
    std::string path;
    std::uint32_t code;
  };
  const Case cases[] = {{dir + "/good", 0},
                        {dir + "/missing", kErrFileNotFound},
                        {dir + "/broken", kErrInvalidData},
                        {dir, kErrInvalidData}};
  for (const Case& c : cases) {
    pal::LinuxOsConfig cfg;
    cfg.proc_net_snmp = c.path;
    std::uint32_t v = 0;
    EXPECT_EQ(pal::make_linux_os(cfg)->ip_in_receives_value(v), c.code) << c.path;
    if (c.code == 0) {
      EXPECT_EQ(v, 77u);
    }
  }
  std::filesystem::remove_all(dir);
}

// An echo reply as the raw socket hands it over (IP header first) or the datagram one.
std::vector<std::uint8_t> reply(bool ip_header, std::uint8_t type, std::uint16_t id_wire,
                                std::uint16_t seq, std::uint64_t cookie) {
  std::vector<std::uint8_t> p;
  if (ip_header) {
    p.assign(20, 0);
    // Version 4 and a header length of 5 words, 5 * 4 = 20 bytes, which agrees with the zeroed
    // header above.
    p[0] = 0x45;
    p[9] = IPPROTO_ICMP;
  }
  // Eight bytes of ICMP header and eight of cookie. The checksum at bytes 2 and 3 stays zero, so
  // the matching cases also require that the parser does not insist on it.
  std::uint8_t icmp[16] = {type, 0};
  std::memcpy(icmp + 4, &id_wire, 2);
  // Only the sequence is converted here; id_wire comes in network order already, and the cookie is
  // copied as it lies in memory.
  std::uint16_t s = htons(seq);
  std::memcpy(icmp + 6, &s, 2);
  std::memcpy(icmp + 8, &cookie, 8);
  p.insert(p.end(), icmp, icmp + sizeof(icmp));
  return p;
}

// Each case changes one thing about a matching reply, so a refusal can be traced to that field.
// The whole table runs with and without the IP header, since the ICMP part then starts at byte 20
// or byte 0.
TEST(EchoReply, OnlyTheMatchingReplyFromThePingedHostCounts) {
  const std::uint32_t host = inet_addr("198.18.0.1"), other = inet_addr("198.18.0.9");
  EchoExpect want;
  want.from = host;
  want.id = htons(0x1234);
  want.seq = 7;
  want.cookie = 0x1122334455667788ull;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pkt;
    std::uint32_t sender;
    bool check_id;
    bool match;
  };
  for (bool raw : {true, false}) {
    const Case cases[] = {
        {"match", reply(raw, ICMP_ECHOREPLY, want.id, 7, want.cookie), host, true, true},
        {"wrong host", reply(raw, ICMP_ECHOREPLY, want.id, 7, want.cookie), other, true, false},
        {"wrong id", reply(raw, ICMP_ECHOREPLY, htons(0x4321), 7, want.cookie), host, true, false},
        {"id not checked", reply(raw, ICMP_ECHOREPLY, htons(1), 7, want.cookie), host, false, true},
        {"wrong seq", reply(raw, ICMP_ECHOREPLY, want.id, 8, want.cookie), host, true, false},
        {"wrong payload", reply(raw, ICMP_ECHOREPLY, want.id, 7, 1), host, true, false},
        {"our own request", reply(raw, ICMP_ECHO, want.id, 7, want.cookie), host, true, false},
        {"unreachable", reply(raw, ICMP_DEST_UNREACH, want.id, 7, want.cookie), host, true, false},
    };
    for (const Case& c : cases) {
      // A copy, so that switching the id check for one case leaves the shared expectation as it
      // was.
      EchoExpect w = want;
      w.check_id = c.check_id;
      EXPECT_EQ(is_echo_reply(c.pkt.data(), c.pkt.size(), raw, c.sender, w), c.match)
          << c.what << (raw ? " raw" : " datagram");
      // Every cut-short packet is refused, never read past its end.
      for (std::size_t n = 0; n < c.pkt.size(); ++n)
        EXPECT_FALSE(is_echo_reply(c.pkt.data(), n, raw, c.sender, w)) << c.what << " cut " << n;
    }
  }
  // A bad header length in the IP header.
  auto p = reply(true, ICMP_ECHOREPLY, want.id, 7, want.cookie);
  // 15 words claim a 60-byte header, but the packet has only 20 + 16 = 36 bytes.
  p[0] = 0x4F;
  EXPECT_FALSE(is_echo_reply(p.data(), p.size(), true, host, want));
  // 4 words make 16 bytes, less than the 20 an IPv4 header needs.
  p[0] = 0x44;
  EXPECT_FALSE(is_echo_reply(p.data(), p.size(), true, host, want));
}

TEST(ArpReply, TakesTheSenderOfAReplyForTheAskedAddress) {
  const std::uint32_t dest = inet_addr("198.18.0.1");
  // Builds an Ethernet/IPv4 ARP packet: operation in bytes 6 and 7, sender hardware address from
  // byte 8, sender IP from byte 14. The resize to 28 leaves the target fields zero. Only the low
  // byte of oper is stored, enough for request (1) and reply (2).
  auto pkt = [&](std::uint16_t oper, std::uint32_t spa, std::uint8_t hlen) {
    std::vector<std::uint8_t> p = {0, 1, 8, 0, hlen, 4, 0, static_cast<std::uint8_t>(oper),
                                   0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    p.resize(28);
    std::memcpy(p.data() + 14, &spa, 4);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> p;
    bool match;
  };
  const Case cases[] = {
      {"reply", pkt(2, dest, 6), true},
      {"reply from another address", pkt(2, inet_addr("198.18.0.5"), 6), false},
      {"request", pkt(1, dest, 6), false},
      {"odd hardware length", pkt(2, dest, 8), false},
  };
  for (const Case& c : cases) {
    std::uint8_t mac[6] = {};
    EXPECT_EQ(parse_arp_reply(c.p.data(), c.p.size(), dest, mac), c.match) << c.what;
    if (c.match) {
      EXPECT_EQ(format_mac(mac, 6), "02:AA:BB:CC:DD:EE");
    }
    // One byte short of the full 28, so even the matching reply must be refused.
    EXPECT_FALSE(parse_arp_reply(c.p.data(), 27, dest, mac)) << c.what;
  }
}

TEST(Formats, MasksAndHardwareAddresses) {
  // Length 15 ends inside a byte: 7 bits of the second one give 254. Lengths above 32 are held to
  // the full mask, as 40 shows.
  const std::pair<unsigned, const char*> masks[] = {
      {0, "0.0.0.0"}, {8, "255.0.0.0"}, {15, "255.254.0.0"}, {24, "255.255.255.0"},
      {31, "255.255.255.254"}, {32, "255.255.255.255"}, {40, "255.255.255.255"}};
  for (const auto& [len, mask] : masks) EXPECT_EQ(prefix_to_mask(len), mask) << len;
  const std::uint8_t mac[8] = {0x0a, 0xb1, 0, 0xff, 0x10, 0x01, 7, 8};
  EXPECT_EQ(format_mac(mac, 6), "0A:B1:00:FF:10:01");
  EXPECT_EQ(format_mac(mac, 8), "");  // not an Ethernet address
  EXPECT_EQ(format_mac(mac, 0), "");
}

}  // namespace

namespace {

// Our address text against inet_ntop's, over the forms with special cases and random
// addresses with many zero groups.
TEST(Formats, AddressesAsInetNtopWritesThem) {
  // Short lists are filled with zeros to 16 bytes before use, so {} is the all-zero address. Among
  // the forms are IPv4-mapped and IPv4-compatible addresses, and in the last entry two zero runs
  // of equal length, where the choice of run to shorten shows.
  std::vector<std::vector<std::uint8_t>> v6 = {
      {}, {15, 1}, {0, 0, 0, 1}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 192, 0, 2, 1},
      {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
  };
  // A fixed seed gives the same 3000 addresses on every run, so a mismatch can be repeated.
  std::uint32_t x = 7;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> a(16);
    for (int g = 0; g < 8; ++g) {
      // The low bits of such a generator repeat after short periods, so they are dropped.
      std::uint32_t r = next() >> 8;
      if (r % 3 == 0) continue;  // zero groups, often in runs
      // Some groups get a zero high byte, so that leading zeros must be left out: 00ab is written
      // ab.
      a[2 * g] = static_cast<std::uint8_t>(r % 5 == 0 ? 0 : r >> 8);
      a[2 * g + 1] = static_cast<std::uint8_t>(r);
    }
    v6.push_back(a);
  }
  for (auto& a : v6) {
    a.resize(16);
    char want[INET6_ADDRSTRLEN], got[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.data(), want, sizeof want), nullptr);
    // The returned length leaves out the terminating zero, as strlen does.
    EXPECT_EQ(format_ip(AF_INET6, a.data(), got), std::strlen(want));
    EXPECT_STREQ(got, want);
  }
  // Octets of one, two and three digits, with zeros between: 0x0a00640b is 10.0.100.11.
  for (std::uint32_t v : {0u, 0x7f000001u, 0xffffffffu, 0x0a00640bu, 0xc6120009u, 0x01020304u}) {
    std::uint32_t be = htonl(v);
    char want[INET_ADDRSTRLEN], got[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &be, want, sizeof want), nullptr);
    EXPECT_EQ(format_ip(AF_INET, &be, got), std::strlen(want));
    EXPECT_STREQ(got, want);
  }
}

}  // namespace
