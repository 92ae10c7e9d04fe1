// Adapters, routes, the ARP table, ARP requests, ICMP echo, the IP counters and the
// connection table, all from IP Helper.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime/os/win32/win32_internal.h"

namespace pal::win32 {
namespace {

// Reads the machine's network state from IP Helper and turns it into the runtime's own plain
// structs. The table readers share one path: fetch_table fills a byte buffer, the buffer is viewed
// as the matching Windows table, and its rows become text through the small formatters.
// list_adapters also serves default_route_mac and list_arp, which match their rows to adapters by
// interface index. Apart from the Winsock start-up, nothing is kept between calls, so each call
// sees fresh data.
std::string format_mac(const BYTE* addr, ULONG len) {
  if (len != 6) return {};
  // Six pairs of digits and five colons make 17 characters, plus the closing zero.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2],
                addr[3], addr[4], addr[5]);
  return buf;
}

// Network-order IPv4 to dotted text.
std::string dotted(std::uint32_t addr) {
  // Network order puts the first number of the address first in memory, so the bytes are read as
  // they lie, without a swap.
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Empty for anything but IPv4; list_adapters leaves such addresses out.
std::string sockaddr_ip(const SOCKET_ADDRESS& a) {
  if (!a.lpSockaddr || a.lpSockaddr->sa_family != AF_INET) return {};
  return dotted(reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr.s_addr);
}

std::string prefix_mask(unsigned len) {
  if (len > 32) len = 32;
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t host = len == 0 ? 0 : 0xFFFFFFFFu << (32 - len);
  return dotted(htonl(host));
}

// A table of IP Helper that is first asked for its size: grown and asked again while it
// grows under us, a few times at most.
template <class Call>
DWORD fetch_table(std::vector<unsigned char>& buf, Call call) {
  ULONG size = 16 * 1024;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 5; ++attempt) {
    buf.assign(size, 0);
    // size goes in as the room there is and comes back as the room needed when that was too
    // little.
    rc = call(buf.data(), &size);
    if (rc != ERROR_INSUFFICIENT_BUFFER && rc != ERROR_BUFFER_OVERFLOW) break;
    // Slack for rows added before the next try: if 20000 bytes are asked for, the next buffer has
    // 24096. After the fifth try the size error goes back to the caller as the result.
    size += 4096;
  }
  return rc;
}

// Winsock is started once for the process, for the address texts and name look-ups of ping.
bool winsock_ready() {
  // A static local is initialized once even when threads race for it. The outcome is kept too, so
  // a failed start is not tried again.
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

}  // namespace

// Returns 0 or the Windows error code. out is filled only after the fetch succeeded, so it is
// empty on error.
int list_adapters(std::vector<Adapter>& out) {
  out.clear();
  std::vector<unsigned char> buf;
  const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST |
                      GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  DWORD rc = fetch_table(buf, [&](unsigned char* p, ULONG* size) {
    return GetAdaptersAddresses(AF_INET, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(p), size);
  });
  if (rc == ERROR_NO_DATA) return 0;  // no adapter at all
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // The entries form a linked list inside buf, with their strings and addresses in it as well, so
  // buf must outlive the loop.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Adapter ad;
    ad.name = a->AdapterName ? a->AdapterName : "";
    ad.desc = a->Description ? narrow(a->Description) : "";
    // Stays empty when the hardware address is not six bytes long, as on a link that has none.
    ad.mac = format_mac(a->PhysicalAddress, a->PhysicalAddressLength);
    ad.index = a->IfIndex;
    ad.up = a->OperStatus == IfOperStatusUp;
    ad.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      std::string ip = sockaddr_ip(u->Address);
      if (!ip.empty()) ad.ips.push_back({ip, prefix_mask(u->OnLinkPrefixLength)});
    }
    for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
      std::string ip = sockaddr_ip(g->Address);
      if (!ip.empty()) ad.gateways.push_back({ip, ""});
    }
    out.push_back(std::move(ad));
  }
  return 0;
}

// Picks the default route with the lowest metric and returns the MAC of the adapter it leaves by.
// Empty when there is no such route, a table cannot be read, or the adapter has no six-byte
// address.
std::string default_route_mac() {
  std::vector<unsigned char> buf;
  DWORD rc = fetch_table(buf, [](unsigned char* p, ULONG* size) {
    return GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(p), size, TRUE);
  });
  if (rc != NO_ERROR) return {};
  const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buf.data());
  const MIB_IPFORWARDROW* best = nullptr;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& r = table->table[i];
    // Destination and mask both zero mark a default route.
    if (r.dwForwardDest != 0 || r.dwForwardMask != 0) continue;
    // With metrics 35 and 25 the second route wins; on a tie the earlier row stays.
    if (!best || r.dwForwardMetric1 < best->dwForwardMetric1) best = &r;
  }
  if (!best) return {};
  std::vector<Adapter> list;
  if (list_adapters(list) != 0) return {};
  for (const Adapter& a : list)
    if (a.index == best->dwForwardIfIndex) return a.mac;
  return {};
}

int list_arp(std::vector<ArpEntry>& out) {
  out.clear();
  std::vector<unsigned char> buf;
  DWORD rc = fetch_table(buf, [](unsigned char* p, ULONG* size) {
    return GetIpNetTable(reinterpret_cast<MIB_IPNETTABLE*>(p), size, TRUE);
  });
  if (rc == ERROR_NO_DATA) return 0;
  if (rc != NO_ERROR) return static_cast<int>(rc);
  std::map<unsigned, std::string> names;
  std::vector<Adapter> adapters;
  // Names are an extra: if the adapters cannot be listed, the ARP rows still come out, with the
  // interface index as their name.
  if (list_adapters(adapters) == 0)
    for (const Adapter& a : adapters) names[a.index] = a.name;
  const auto* table = reinterpret_cast<const MIB_IPNETTABLE*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPNETROW& r = table->table[i];
    ArpEntry e;
    e.ip = dotted(r.dwAddr);
    e.incomplete = r.dwType == MIB_IPNET_TYPE_INVALID;
    if (!e.incomplete) e.mac = format_mac(r.bPhysAddr, r.dwPhysAddrLen);
    // A row without a six-byte address counts as unresolved whatever its type says, so an empty
    // mac and incomplete go together.
    if (e.mac.empty()) e.incomplete = true;
    auto n = names.find(r.dwIndex);
    e.ifname = n != names.end() ? n->second : std::to_string(r.dwIndex);
    out.push_back(std::move(e));
  }
  return 0;
}

// On failure len is 0 and mac is left untouched. On success only the first len bytes of mac are
// written.
std::uint32_t send_arp_reply(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                             std::uint32_t& len) {
  ULONG bytes[2] = {0, 0};
  // In: the room in bytes, 8. Out: the length of the address found.
  ULONG got = sizeof bytes;
  len = 0;
  const DWORD rc = SendARP(dest, src, bytes, &got);
  if (rc != NO_ERROR) return rc;
  // Keeps the copy within the caller's 8 bytes whatever length is reported.
  if (got > sizeof bytes) got = sizeof bytes;
  std::memcpy(mac, bytes, got);
  len = got;
  return 0;
}

// The six-byte form: an answer of any other length becomes ERROR_INVALID_DATA, and mac is written
// only on success.
std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[6]) {
  std::uint8_t bytes[8] = {};
  std::uint32_t len = 0;
  const std::uint32_t rc = send_arp_reply(dest, src, bytes, len);
  if (rc != 0) return rc;
  if (len != 6) return ERROR_INVALID_DATA;  // no Ethernet address
  std::memcpy(mac, bytes, 6);
  return 0;
}

// Returns 0 for a reply from the host, kPingNotSent when Winsock or the ICMP handle is not to be
// had, and -1 otherwise, a name that does not resolve included.
int ping(const std::string& host, unsigned timeout_ms) {
  if (!winsock_ready()) return kPingNotSent;
  IN_ADDR dest{};
  // Dotted text is taken as it is; anything else is looked up as a name, and the first IPv4
  // address found is used.
  if (inet_pton(AF_INET, host.c_str(), &dest) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return -1;
    dest = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return kPingNotSent;  // nothing was sent: says nothing of the host
  char payload[32];
  std::memset(payload, 'P', sizeof payload);
  // Room for the reply header and the 32 payload bytes echoed back, with 64 to spare.
  std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + sizeof payload + 64);
  const DWORD n = IcmpSendEcho(icmp, dest.s_addr, payload, sizeof payload, nullptr, reply.data(),
                               static_cast<DWORD>(reply.size()), timeout_ms);
  IcmpCloseHandle(icmp);
  // The call returns the number of replies stored, so 0 covers a timeout as well as a failed send.
  if (n == 0) return -1;
  const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  // Only the echo reply of the host we asked counts, never an error report of a router.
  return r->Status == IP_SUCCESS && r->Address == dest.s_addr ? 0 : -1;
}

// value is written only on success; otherwise the Windows error code is returned.
std::uint32_t in_receives(std::uint32_t& value) {
  MIB_IPSTATS stats{};
  const ULONG rc = GetIpStatistics(&stats);
  if (rc != NO_ERROR) return rc;
  value = stats.dwInReceives;
  return 0;
}

// Uses the state spellings of the Linux ss tool, so that both systems' tables read alike. A number
// not listed here gives "UNKNOWN".
const char* tcp_state_name(unsigned long state) {
  switch (state) {
    case MIB_TCP_STATE_CLOSED: return "UNCONN";
    case MIB_TCP_STATE_LISTEN: return "LISTEN";
    case MIB_TCP_STATE_SYN_SENT: return "SYN-SENT";
    case MIB_TCP_STATE_SYN_RCVD: return "SYN-RECV";
    case MIB_TCP_STATE_ESTAB: return "ESTAB";
    case MIB_TCP_STATE_FIN_WAIT1: return "FIN-WAIT-1";
    case MIB_TCP_STATE_FIN_WAIT2: return "FIN-WAIT-2";
    case MIB_TCP_STATE_CLOSE_WAIT: return "CLOSE-WAIT";
    case MIB_TCP_STATE_CLOSING: return "CLOSING";
    case MIB_TCP_STATE_LAST_ACK: return "LAST-ACK";
    case MIB_TCP_STATE_TIME_WAIT: return "TIME-WAIT";
    case MIB_TCP_STATE_DELETE_TCB: return "UNKNOWN";
    default: return "UNKNOWN";
  }
}

namespace {

std::string ip6_text(const UCHAR addr[16]) {
  IN6_ADDR a{};
  std::memcpy(&a, addr, 16);
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return {};
  return buf;
}

// The port sits in the low 16 bits in network order: port 80 arrives as 0x5000 and becomes 0x0050.
u_short port_of(DWORD port) { return ntohs(static_cast<u_short>(port)); }

// One kind of socket table into out; the rows' own types tell the address family.
int add_tcp4(std::vector<SocketEntry>& out) {
  std::vector<unsigned char> buf;
  DWORD rc = fetch_table(buf, [](unsigned char* p, ULONG* size) {
    return GetExtendedTcpTable(p, size, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  });
  if (rc != NO_ERROR) return static_cast<int>(rc);
  const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = t->table[i];
    // A listening socket has no peer, so its remote port is reported as 0 rather than taken from
    // the row.
    const bool listen = r.dwState == MIB_TCP_STATE_LISTEN;
    out.push_back({"TCP", dotted(r.dwLocalAddr), port_of(r.dwLocalPort), dotted(r.dwRemoteAddr),
                   listen ? 0u : port_of(r.dwRemotePort), tcp_state_name(r.dwState), 0});
  }
  return 0;
}

// Same steps as add_tcp4, but the IPv6 rows hold their addresses as 16 bytes instead of a number.
int add_tcp6(std::vector<SocketEntry>& out) {
  std::vector<unsigned char> buf;
  DWORD rc = fetch_table(buf, [](unsigned char* p, ULONG* size) {
    return GetExtendedTcpTable(p, size, TRUE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0);
  });
  if (rc != NO_ERROR) return static_cast<int>(rc);
  const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
    const bool listen = r.dwState == MIB_TCP_STATE_LISTEN;
    out.push_back({"TCP6", ip6_text(r.ucLocalAddr), port_of(r.dwLocalPort),
                   ip6_text(r.ucRemoteAddr), listen ? 0u : port_of(r.dwRemotePort),
                   tcp_state_name(r.dwState), 0});
  }
  return 0;
}

int add_udp4(std::vector<SocketEntry>& out) {
  std::vector<unsigned char> buf;
  DWORD rc = fetch_table(buf, [](unsigned char* p, ULONG* size) {
    return GetExtendedUdpTable(p, size, TRUE, AF_INET, UDP_TABLE_OWNER_PID, 0);
  });
  if (rc != NO_ERROR) return static_cast<int>(rc);
  const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_UDPROW_OWNER_PID& r = t->table[i];
    // The UDP table has no remote end and no state, so the unspecified address, port 0 and
    // "UNCONN" fill those fields.
    out.push_back({"UDP", dotted(r.dwLocalAddr), port_of(r.dwLocalPort), "0.0.0.0", 0, "UNCONN", 0});
  }
  return 0;
}

int add_udp6(std::vector<SocketEntry>& out) {
  std::vector<unsigned char> buf;
  DWORD rc = fetch_table(buf, [](unsigned char* p, ULONG* size) {
    return GetExtendedUdpTable(p, size, TRUE, AF_INET6, UDP_TABLE_OWNER_PID, 0);
  });
  if (rc != NO_ERROR) return static_cast<int>(rc);
  const auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_UDP6ROW_OWNER_PID& r = t->table[i];
    out.push_back({"UDP6", ip6_text(r.ucLocalAddr), port_of(r.dwLocalPort), "::", 0, "UNCONN", 0});
  }
  return 0;
}

}  // namespace

int list_sockets(std::vector<SocketEntry>& out) {
  out.clear();
  // Keep what the other kinds give when one of them cannot be listed.
  int result = 0;
  // Each reader appends to out and adds nothing when its fetch fails. If several fail, the last
  // code is returned, so a non-zero result can still come with usable rows.
  for (int (*add)(std::vector<SocketEntry>&) : {add_tcp4, add_tcp6, add_udp4, add_udp6})
    if (int e = add(out)) result = e;
  return result;
}

}  // namespace pal::win32
