// The backend's network queries inside namespaces, checked against the standard tools.
#include <arpa/inet.h>
#include <net/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "runtime/os/linux/linux_internal.h"
#include "tests/integration/linux/topology.h"

namespace lab {
namespace {

// Flattens `ip -j addr` and `ip -j route` (or `ip -j neigh`) into comparable lines.
const char* kIpScript = R"(
import json, socket, struct, subprocess, sys
mode, ns = sys.argv[1], sys.argv[2]
ip = ["ip"] + (["-n", ns] if ns else [])
def mask(p):
    return socket.inet_ntoa(struct.pack("!I", (0xffffffff << (32 - p)) & 0xffffffff if p else 0))
if mode == "addr":
    for l in json.loads(subprocess.check_output(ip + ["-j", "addr"])):
        ips = ",".join(a["local"] + "/" + mask(a["prefixlen"])
                       for a in l.get("addr_info", []) if a.get("family") == "inet")
        print("L", l["ifname"], l["ifindex"], int("UP" in l["flags"]),
              int("LOOPBACK" in l["flags"]), l.get("address", "").upper() or "-", ips or "-")
    for r in json.loads(subprocess.check_output(ip + ["-j", "-4", "route", "show", "table", "main", "default"])):
        if "gateway" in r:
            print("R", r["gateway"], r["dev"])
else:
    for n in json.loads(subprocess.check_output(ip + ["-j", "-4", "neigh"])):
        bad = any(s in ("INCOMPLETE", "FAILED") for s in n.get("state", []))
        print("N", n["dst"], n["dev"], "-" if bad else n.get("lladdr", "-").upper(), int(bad))
)";

std::set<std::string> lines(const std::string& text) {
  // A set makes the comparison independent of the order in which the two sides list things;
  // repeated lines collapse into one.
  std::set<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty()) out.insert(l);
  }
  return out;
}

// Writes the same "L" and "R" lines as the script's addr mode, field for field, with "-" for a
// missing MAC or address list. A change to one format needs the same change in the other. The "rc"
// and "M" lines have no counterpart there, so the tests account for them separately.
std::string adapter_lines(pal::Os& os) {
  std::vector<pal::Adapter> list;
  std::ostringstream s;
  s << "rc " << os.adapters(list) << "\n";
  for (const pal::Adapter& a : list) {
    std::string ips;
    for (const pal::NetAddr& n : a.ips) ips += (ips.empty() ? "" : ",") + n.ip + "/" + n.mask;
    s << "L " << a.name << " " << a.index << " " << a.up << " " << a.loopback << " "
      << (a.mac.empty() ? "-" : a.mac) << " " << (ips.empty() ? "-" : ips) << "\n";
    for (const pal::NetAddr& g : a.gateways) s << "R " << g.ip << " " << a.name << "\n";
  }
  s << "M " << os.link_mac() << "\n";
  return s.str();
}

std::uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string mac_text(const std::uint8_t m[6]) { return pal::linux_os::format_mac(m, 6); }

long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

// No ping sockets for anyone and no raw sockets for this process; false when it failed.
bool no_icmp_sockets() {
  // A range whose low end is above its high end contains no group, so even root's group gets no
  // ping socket. The setting belongs to the network namespace and goes with it.
  std::ofstream(std::string("/proc/sys/net/ipv4/ping_group_range")) << "1 0";
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits the capability sets over two 32-bit halves, so capget fills two elements;
  // CAP_NET_RAW lies in the first.
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_NET_RAW);
  // The change affects the calling process only. Tests call this inside a namespace child, so the
  // test program keeps its capabilities.
  return syscall(SYS_capset, &hdr, data) == 0;
}

using NetworkTest = NamespaceTest;

TEST_F(NetworkTest, AdaptersAddressesAndGatewayMatchIpTool) {
  ASSERT_TRUE(build_pair());
  // A link without IPv4 is listed too, with no addresses.
  ASSERT_TRUE(lab_.ip(client_, {"link", "add", "noip0", "type", "veth", "peer", "name", "noip1"}));
  ASSERT_TRUE(lab_.ip(client_, {"link", "set", "noip0", "up"}));
  // A second default route with a lower metric on a later link: it carries the traffic.
  ASSERT_TRUE(lab_.ip(client_, {"link", "add", "eth1", "type", "veth", "peer", "name", "peer1"}));
  ASSERT_TRUE(lab_.ip(client_, {"addr", "add", "198.18.1.2/24", "dev", "eth1"}));
  ASSERT_TRUE(lab_.ip(client_, {"link", "set", "eth1", "up"}));
  ASSERT_TRUE(lab_.ip(client_, {"link", "set", "peer1", "up"}));
  ASSERT_TRUE(lab_.ip(client_, {"route", "add", "default", "via", "198.18.1.1", "dev", "eth1",
                                "metric", "5"}));

  // Our side runs inside the namespace, while the script reaches it from outside through "ip -n".
  auto ours = in_ns(client_, [] { return adapter_lines(*pal::make_linux_os({})); });
  auto theirs = run({"python3", "-c", kIpScript, "addr", client_});
  ASSERT_TRUE(ours && theirs);
  std::set<std::string> got = lines(*ours), want = lines(*theirs);
  EXPECT_TRUE(got.count("rc 0")) << *ours;
  // The script prints no return code, so this line goes before the sets are compared.
  got.erase("rc 0");
  std::string eth1_mac;
  for (const std::string& l : want) {
    if (l.rfind("L eth1 ", 0) != 0) continue;
    std::istringstream f(l);
    std::string tag, name, index, up, loop;
    // The MAC is the sixth field of an "L" line, after tag, name, index, up and loopback.
    f >> tag >> name >> index >> up >> loop >> eth1_mac;
  }
  // Six hex pairs and five colons make 17 characters; a "-" or a missing eth1 stops the test here.
  ASSERT_EQ(eth1_mac.size(), 17u) << *theirs;
  // link_mac() is expected to follow the default route with the lowest metric, which is eth1's,
  // and not simply the first link.
  want.insert("M " + eth1_mac);
  // Equality works both ways: an adapter, address or gateway that only one side knows fails the
  // test.
  EXPECT_EQ(got, want) << "ours:\n" << *ours << "ip:\n" << *theirs;
  EXPECT_TRUE(want.count("R 198.18.0.1 eth0")) << *theirs;
  EXPECT_TRUE(want.count("R 198.18.1.1 eth1")) << *theirs;
  bool noip_listed = false;
  // The address list is the last field, so a line ending in "-" is a link listed without any
  // address.
  for (const std::string& l : got) noip_listed |= l.rfind("L noip0 ", 0) == 0 && l.back() == '-';
  EXPECT_TRUE(noip_listed) << *ours;
}

TEST_F(NetworkTest, LoopbackOnlyNamespaceGivesEmptyResultsWithoutHanging) {
  std::string ns = lab_.add("lonely");
  ASSERT_FALSE(ns.empty());
  auto ours = in_ns(ns, [] {
    auto os = pal::make_linux_os({});
    std::ostringstream s;
    s << adapter_lines(*os);
    std::vector<pal::ArpEntry> arp;
    s << "arp " << os->arp_table(arp) << " " << arp.size() << "\n";
    std::uint8_t mac[6] = {};
    s << "send_arp " << os->send_arp_mac6(addr(kGatewayIp), addr("127.0.0.1"), mac) << "\n";
    auto t0 = std::chrono::steady_clock::now();
    s << "ping_ip " << (os->ping(kGatewayIp) != 0) << "\n";
    s << "ping_name " << (os->ping("no-such-host.invalid") != 0) << "\n";
    s << "ping_empty " << (os->ping("") != 0) << "\n";
    s << "ping_fast " << (elapsed_ms(t0) < 8000) << "\n";
    std::vector<pal::SocketEntry> socks;
    s << "sockets " << os->connections(socks) << "\n";
    // No name service answers here: the short name, or a longer form of it, in time.
    char shortname[256] = {};
    gethostname(shortname, sizeof(shortname) - 1);
    t0 = std::chrono::steady_clock::now();
    std::string name = os->host_name();
    s << "host_name " << (name.rfind(shortname, 0) == 0 && !name.empty()) << " "
      << (elapsed_ms(t0) < 3000) << "\n";
    return s.str();
  });
  auto theirs = run({"python3", "-c", kIpScript, "addr", ns});
  ASSERT_TRUE(ours && theirs);
  std::set<std::string> got = lines(*ours);
  for (const std::string& l : lines(*theirs)) EXPECT_TRUE(got.count(l)) << l << "\n" << *ours;
  for (const char* l : {"rc 0", "M ", "arp 0 0", "send_arp 87", "ping_ip 1", "ping_name 1",
                        "ping_empty 1", "ping_fast 1", "sockets 0", "host_name 1 1"})
    EXPECT_TRUE(got.count(l)) << l << "\n" << *ours;
  int adapters = 0;
  for (const std::string& l : got) adapters += l.rfind("L ", 0) == 0;
  EXPECT_EQ(adapters, 1) << *ours;
}

TEST_F(NetworkTest, ArpTableMatchesIpNeigh) {
  ASSERT_TRUE(build_pair());
  auto out = in_ns(client_, [] {
    auto os = pal::make_linux_os({});
    std::ostringstream s;
    // The ping makes the kernel resolve the gateway, which puts a complete entry into the table.
    s << "ping_gw " << os->ping(kGatewayIp) << "\n";
    os->ping(kNobodyIp);  // leaves an unresolved entry behind
    std::vector<pal::ArpEntry> arp;
    int rc = os->arp_table(arp);
    // The namespace argument is empty because this child is already inside. Reading both tables
    // here, one right after the other, leaves entries little time to change in between.
    auto theirs = run({"python3", "-c", kIpScript, "neigh", ""});
    s << "rc " << rc << "\n";
    for (const pal::ArpEntry& e : arp)
      s << "N " << e.ip << " " << e.ifname << " " << (e.mac.empty() ? "-" : e.mac) << " "
        << e.incomplete << "\n";
    // The marker line separates our entries from the tool's. If the script fails, the text "ip
    // failed" makes the sets differ instead of leaving one side empty.
    return s.str() + "--\n" + theirs.value_or("ip failed\n");
  });
  ASSERT_TRUE(out);
  auto cut = out->find("--\n");
  ASSERT_NE(cut, std::string::npos);
  // Three characters are skipped: the two dashes and the newline.
  std::set<std::string> got = lines(out->substr(0, cut)), want = lines(out->substr(cut + 3));
  EXPECT_TRUE(got.count("ping_gw 0")) << *out;
  EXPECT_TRUE(got.count("rc 0")) << *out;
  got.erase("ping_gw 0");
  got.erase("rc 0");
  // The two result lines were taken out above, so only neighbour entries are compared.
  EXPECT_EQ(got, want) << *out;
  EXPECT_TRUE(got.count(std::string("N ") + kGatewayIp + " eth0 " + kGatewayMac + " 0")) << *out;
  // An unresolved neighbour must be reported with no MAC and the incomplete flag set, not left
  // out.
  EXPECT_TRUE(got.count(std::string("N ") + kNobodyIp + " eth0 - 1")) << *out;
}

TEST_F(NetworkTest, SendArpResolvesTheGatewayAndRefusesBadInput) {
  ASSERT_TRUE(build_pair());
  struct Case {
    const char* dest;
    const char* src;
    std::uint32_t code;
    const char* mac;
  };
  const Case cases[] = {
      {kGatewayIp, kClientIp, 0, kGatewayMac},
      {kNobodyIp, kClientIp, pal::linux_os::kErrGenFailure, ""},
      {"0.0.0.0", kClientIp, pal::linux_os::kErrInvalidParameter, ""},
      {"255.255.255.255", kClientIp, pal::linux_os::kErrInvalidParameter, ""},
      {kGatewayIp, "0.0.0.0", pal::linux_os::kErrInvalidParameter, ""},
      {kGatewayIp, "198.18.0.99", pal::linux_os::kErrInvalidParameter, ""},  // not ours
      {kGatewayIp, "127.0.0.1", pal::linux_os::kErrNotSupported, ""},        // loopback: no ARP
  };
  for (const Case& c : cases) {
    auto out = in_ns(client_, [&] {
      auto os = pal::make_linux_os({});
      std::uint8_t mac[6] = {};
      auto t0 = std::chrono::steady_clock::now();
      std::uint32_t code = os->send_arp_mac6(addr(c.dest), addr(c.src), mac);
      long ms = elapsed_ms(t0);
      return std::to_string(code) + " " + (code == 0 ? mac_text(mac) : "") + " " +
             std::to_string(ms);
    });
    ASSERT_TRUE(out) << c.dest;
    std::istringstream in(*out);
    std::uint32_t code = 0;
    std::string mac;
    long ms = 0;
    in >> code;
    if (code == 0) in >> mac;
    in >> ms;
    EXPECT_EQ(code, c.code) << c.dest << " from " << c.src;
    EXPECT_EQ(mac, c.mac) << c.dest;
    // The wait is bounded at about 3 s, and refusals do not wait for an answer. The upper
    // bounds leave room for a loaded machine: they tell a bounded wait from an endless one,
    // and a refusal from the 3 s wait.
    EXPECT_LT(ms, c.code == pal::linux_os::kErrGenFailure ? 10000 : 2500) << c.dest;
    if (c.code == pal::linux_os::kErrGenFailure) {
      EXPECT_GE(ms, 2500) << c.dest;
    }
  }
}

TEST_F(NetworkTest, WithoutRawSocketsArpIsNotSupportedAndPingFails) {
  ASSERT_TRUE(build_pair());
  auto out = in_ns(client_, [] {
    if (!no_icmp_sockets()) return std::string("capset");
    auto os = pal::make_linux_os({});
    std::uint8_t mac[6] = {};
    return std::to_string(os->send_arp_mac6(addr(kGatewayIp), addr(kClientIp), mac)) + " " +
           std::to_string(os->ping(kGatewayIp) != 0);
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::to_string(pal::linux_os::kErrNotSupported) + " 1");
}

// Sends unsolicited ARP replies "claimed is-at 02:00:5E:10:00:99" from the gateway's link.
std::string inject_replies(const char* claimed) {
  // With SOCK_DGRAM the kernel writes the Ethernet header from the address in ll, so pkt starts
  // directly with the ARP message. That takes the link index, the address length and the
  // destination set below.
  int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ARP));
  if (fd < 0) return "no socket";
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ARP);
  ll.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
  ll.sll_halen = 6;
  // Broadcast, so the client's link accepts the frame without its MAC being known here.
  std::memset(ll.sll_addr, 0xFF, 6);
  std::uint8_t pkt[28] = {0, 1, 8, 0, 6, 4, 0, 2, 0x02, 0x00, 0x5E, 0x10, 0x00, 0x99};
  std::uint32_t spa = addr(claimed), tpa = addr(kClientIp);
  // In an ARP message for IPv4 over Ethernet the sender's IP is at offset 14, after an 8-byte
  // header and the 6-byte sender MAC, and the target's IP at 24. Both values are already in
  // network order. The target MAC between them, bytes 18 to 23, stays zero.
  std::memcpy(pkt + 14, &spa, 4);
  std::memcpy(pkt + 24, &tpa, 4);
  int sent = 0;
  for (int i = 0; i < 40; ++i) {  // 4 s at most, longer than the client waits
    // Only complete sends are counted, so the caller can tell whether anything went out at all.
    sent += sendto(fd, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) ==
            static_cast<ssize_t>(sizeof(pkt));
    usleep(100 * 1000);
  }
  close(fd);
  return "sent " + std::to_string(sent);
}

TEST_F(NetworkTest, SendArpTakesOnlyTheReplyFromTheAskedAddress) {
  ASSERT_TRUE(build_pair());
  struct Case {
    const char* claimed;
    std::string want;
  };
  const Case cases[] = {
      {"198.18.0.50", "0 02:00:5E:10:00:99"},  // the injected answer is taken...
      {"198.18.0.60", "31"},                   // ...but not one for another address
  };
  for (const Case& c : cases) {
    Child injector(gateway_, [&] { return inject_replies(c.claimed); });
    auto out = in_ns(client_, [] {
      std::uint8_t mac[6] = {};
      std::uint32_t code =
          pal::make_linux_os({})->send_arp_mac6(addr("198.18.0.50"), addr(kClientIp), mac);
      return std::to_string(code) + (code == 0 ? " " + mac_text(mac) : "");
    });
    auto sent = injector.wait();
    ASSERT_TRUE(out && sent) << c.claimed;
    EXPECT_NE(*sent, "sent 0");
    EXPECT_EQ(*out, c.want) << c.claimed;
  }
}

TEST_F(NetworkTest, PingAnsweredOnlyByARealPeer) {
  ASSERT_TRUE(build_pair());
  struct Case {
    const char* host;
    bool answered;
  };
  const Case cases[] = {
      {kGatewayIp, true}, {"localhost", true}, {"127.0.0.1", true}, {kNobodyIp, false},
  };
  // Both socket kinds: datagram where the group range allows it, raw otherwise.
  for (bool datagram : {true, false}) {
    auto out = in_ns(client_, [&] {
      // The wide range admits every group, the reversed one none, which forces the backend onto
      // its other kind of socket.
      std::ofstream(std::string("/proc/sys/net/ipv4/ping_group_range"))
          << (datagram ? "0 2147483647" : "1 0");
      int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
      // Opening a datagram socket directly shows whether the range took effect. Without it, both
      // rounds could use the same kind of socket unnoticed.
      std::string s = "dgram " + std::to_string(fd >= 0) + "\n";
      if (fd >= 0) close(fd);
      auto os = pal::make_linux_os({});
      for (const Case& c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = os->ping(c.host);
        // A line reads host, answered, in time: "localhost 1 1". The third field must be 1 for the
        // silent address too, so a missing answer may not hang.
        s += std::string(c.host) + " " + std::to_string(rc == 0) + " " +
             std::to_string(elapsed_ms(t0) < 6000) + "\n";  // 1 s wait, room for a loaded machine
      }
      return s;
    });
    ASSERT_TRUE(out);
    std::set<std::string> got = lines(*out);
    EXPECT_TRUE(got.count("dgram " + std::to_string(datagram))) << *out;
    for (const Case& c : cases) {
      EXPECT_TRUE(got.count(std::string(c.host) + " " + std::to_string(c.answered) + " 1"))
          << c.host << " datagram " << datagram << "\n" << *out;
    }
  }
}

TEST_F(NetworkTest, InReceivesMovesWhenAPeerSends) {
  ASSERT_TRUE(build_pair());
  auto sample = [&] {
    return in_ns(client_, [] {
      std::uint32_t v = 0;
      std::uint32_t rc = pal::make_linux_os({})->ip_in_receives_value(v);
      return std::to_string(rc) + " " + std::to_string(v);
    });
  };
  auto before = sample();
  auto pinged = in_ns(gateway_, [] {
    auto os = pal::make_linux_os({});
    int ok = 0;
    for (int i = 0; i < 3; ++i) ok += os->ping(kClientIp) == 0;
    return std::to_string(ok);
  });
  auto after = sample();
  ASSERT_TRUE(before && pinged && after);
  EXPECT_EQ(*pinged, "3");
  unsigned rc1 = 1, rc2 = 1;
  unsigned long v1 = 0, v2 = 0;
  std::istringstream(*before) >> rc1 >> v1;
  std::istringstream(*after) >> rc2 >> v2;
  EXPECT_EQ(rc1, 0u);
  EXPECT_EQ(rc2, 0u);
  EXPECT_GE(v2, v1 + 3) << *before << " -> " << *after;
}

// A user allowed ping sockets binds every echo identifier: datagram echoes cannot be sent
// any more, but the agent's (raw) echo still goes out and its answer is seen.
TEST_F(NetworkTest, PingIsNotStarvedByAUserHoldingEveryIdentifier) {
  ASSERT_TRUE(build_pair());
  auto out = in_ns(client_, [] {
    std::ofstream(std::string("/proc/sys/net/ipv4/ping_group_range")) << "0 2147483647";
    SocketFarm farm;
    // 65535 opens at 8192 each need eight helpers, the last with 8191. The farm raises each
    // helper's descriptor limit before the first open, while it is still root.
    const int held = farm.start(65535, 8192, [](int i) {
      // Each helper is forked while this is still false and so changes user once, at its first
      // open. The group goes first, because after giving up root the process could no longer
      // change it.
      static bool user = false;
      if (!user && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
        return false;
      user = true;
      int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
      if (fd < 0) return false;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // i runs from 0 to 65534, so the identifiers run from 1 to 65535. 0 has to be avoided:
      // binding it asks the kernel to choose one.
      a.sin_port = htons(static_cast<std::uint16_t>(i + 1));
      return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    });
    std::string s = "held " + std::to_string(held) + "\n";
    // What a ping through a datagram socket meets now.
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr(kGatewayIp);
    std::uint8_t pkt[8] = {8};
    // This socket has no identifier yet, so the kernel must find a free one at the first send, and
    // with none left sendto fails. A socket that could not be opened does not count as starved,
    // which keeps the two causes apart.
    const bool starved = fd >= 0 && sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0;
    if (fd >= 0) close(fd);
    s += "datagram starved " + std::to_string(starved) + "\n";
    // The farm is still alive at this point; its destructor releases the identifiers only when the
    // lambda returns.
    s += "agent ping " + std::to_string(pal::make_linux_os({})->ping(kGatewayIp)) + "\n";
    return s;
  }, 120000);
  ASSERT_TRUE(out);
  // Every identifier must be held: with a single one free, the datagram echo could still go out
  // and the rest would show nothing.
  EXPECT_NE(out->find("held 65535\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("datagram starved 1\n"), std::string::npos) << *out;
  // 0 means that the echo was answered, although the datagram send just before it failed.
  EXPECT_NE(out->find("agent ping 0\n"), std::string::npos) << *out;
}

// How a refused send reads, from both socket kinds: refused by this machine (a firewall
// rule, as a full conntrack table does: EPERM) it was not sent, which keeps the block as it
// is; no route there (a cable out) or a route that forbids it is the machine's true "cannot
// reach", a silent host.
TEST_F(NetworkTest, APingRefusedHereIsNotSentAndNoRouteIsSilence) {
  ASSERT_TRUE(build_pair());
  using Argv = std::vector<std::string>;
  const Argv nft = {"ip", "netns", "exec", client_, "nft"};
  auto with = [](Argv head, const Argv& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Argv ip = {"ip", "-n", client_};
  struct Case {
    const char* name;
    Argv make, undo;  // in the client's namespace
    const char* host;
    bool not_sent;
  };
  const Case cases[] = {
      {"a rule drops the echo",
       with(nft, {"add table ip t; add chain ip t o { type filter hook output priority 0; ip protocol icmp drop; }"}),
       with(nft, {"delete table ip t"}), kGatewayIp, true},
      {"no route there", with(ip, {"route", "del", "default"}),
       with(ip, {"route", "add", "default", "via", kGatewayIp, "dev", "eth0"}), "198.19.5.5", false},
      {"an unreachable route", with(ip, {"route", "add", "unreachable", "198.19.6.0/24"}),
       with(ip, {"route", "del", "unreachable", "198.19.6.0/24"}), "198.19.6.6", false},
  };
  for (bool datagram : {false, true}) {
    for (const Case& c : cases) {
      ASSERT_TRUE(run(c.make)) << c.name;
      auto out = in_ns(client_, [&] {
        if (datagram) {
          std::ofstream(std::string("/proc/sys/net/ipv4/ping_group_range")) << "0 2147483647";
          __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
          __user_cap_data_struct data[2] = {};
          if (syscall(SYS_capget, &hdr, data) != 0) return std::string("capget");
          data[0].effective &= ~(1u << CAP_NET_RAW);
          if (syscall(SYS_capset, &hdr, data) != 0) return std::string("capset");
        }
        const int rc = pal::make_linux_os({})->ping(c.host);
        return std::string(rc == pal::kPingNotSent ? "not sent" : rc == 0 ? "answered" : "silent");
      });
      ASSERT_TRUE(run(c.undo)) << c.name;
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(*out, c.not_sent ? "not sent" : "silent") << c.name << (datagram ? ", ping socket" : ", raw socket");
    }
  }
}

// Without any socket to ping from, the result says so: the echo was not sent.
TEST_F(NetworkTest, PingWithoutASocketSaysNotSent) {
  ASSERT_TRUE(build_pair());
  auto out = in_ns(client_, [] {
    if (!no_icmp_sockets()) return std::string("capset");
    return std::to_string(pal::make_linux_os({})->ping(kGatewayIp));
  });
  ASSERT_TRUE(out);
  // The exact code is compared, not just non-zero, so that a caller can tell an echo that never
  // left from one that nobody answered.
  EXPECT_EQ(*out, std::to_string(pal::kPingNotSent));
}

}  // namespace
}  // namespace lab
