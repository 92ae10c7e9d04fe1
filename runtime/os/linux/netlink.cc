// Links, addresses, routes and neighbours over rtnetlink; sockets over sock_diag.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/inet_diag.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "runtime/os/linux/linux_internal.h"
#include "runtime/os/linux/nl_socket.h"

namespace pal::linux_os {
namespace {

// The adapters appended here have no addresses or gateways yet; list_adapters joins those in by
// link index. An error part way through leaves the links read so far in out.
int dump_links(NlSocket& nl, std::vector<Adapter>& out) {
  char req[MNL_SOCKET_BUFFER_SIZE];
  ifinfomsg* ifm;
  nlmsghdr* nlh = nl_request(req, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, ifm);
  ifm->ifi_family = AF_UNSPEC;
  auto fn = [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    Adapter a;
    if (!decode_link(m, a)) return;
    out.push_back(std::move(a));
  };
  return nl.dump(nlh, fn);
}

// Address messages name their link only by index, hence the map; a link with several addresses
// collects them in the order of the dump.
int dump_addrs(NlSocket& nl, std::map<unsigned, std::vector<NetAddr>>& by_index) {
  char req[MNL_SOCKET_BUFFER_SIZE];
  ifaddrmsg* ifa;
  nlmsghdr* nlh = nl_request(req, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, ifa);
  ifa->ifa_family = AF_INET;
  auto fn = [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    unsigned index = 0;
    NetAddr addr;
    if (decode_addr(m, index, addr)) by_index[index].push_back(std::move(addr));
  };
  return nl.dump(nlh, fn);
}

// The request asks for the IPv4 routes in general, and decode_default_route picks out the default
// ones. One message can add several entries, one for each hop of a multipath route.
int dump_default_routes(NlSocket& nl, std::vector<Route>& out) {
  char req[MNL_SOCKET_BUFFER_SIZE];
  rtmsg* rtm;
  nlmsghdr* nlh = nl_request(req, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, rtm);
  rtm->rtm_family = AF_INET;
  auto fn = [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    decode_default_route(m, out);
  };
  return nl.dump(nlh, fn);
}

}  // namespace

// The address's text as inet_ntop writes it (RFC 5952 for IPv6); out holds
// INET6_ADDRSTRLEN bytes. An address family it does not know gives an empty text.
std::size_t format_ip(int family, const void* addr, char* out) {
  if (!inet_ntop(family == AF_INET ? AF_INET : AF_INET6, addr, out, INET6_ADDRSTRLEN)) out[0] = 0;
  return std::strlen(out);
}

// The buffer takes 17 characters and the final NUL. send_arp reads this text back with parse_mac,
// so the two must keep the same layout.
std::string format_mac(const std::uint8_t* addr, std::size_t len) {
  if (len != 6) return {};
  char buf[18];
  std::snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2],
                addr[3], addr[4], addr[5]);
  return buf;
}

std::string prefix_to_mask(unsigned prefix_len) {
  if (prefix_len > 32) prefix_len = 32;
  std::uint32_t mask = prefix_len == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_len);
  std::uint32_t be = htonl(mask);
  char buf[INET6_ADDRSTRLEN];
  return std::string(buf, format_ip(AF_INET, &be, buf));
}

// The kernel's state number is the index, so the order of the names must not change. The returned
// pointers stay valid for good, which lets SocketDecoder remember one and compare it with the
// next.
const char* tcp_state_name(int state) {
  static const char* const names[] = {"UNKNOWN",    "ESTAB",     "SYN-SENT",   "SYN-RECV",
                                      "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT",  "UNCONN",
                                      "CLOSE-WAIT", "LAST-ACK",  "LISTEN",     "CLOSING",
                                      "SYN-RECV"};
  if (state < 0 || state >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "UNKNOWN";
  return names[state];
}

// Runs three dumps one after the other on one socket and joins their results by link index. out is
// filled only at the very end, so a failed dump leaves it empty, not half joined.
int list_adapters(std::vector<Adapter>& out, std::string* link_mac) {
  out.clear();
  if (link_mac) link_mac->clear();
  NlSocket nl(NETLINK_ROUTE);
  if (!nl.ok()) return nl.error();
  std::vector<Adapter> links;
  std::map<unsigned, std::vector<NetAddr>> addrs;
  std::vector<Route> routes;
  if (int e = dump_links(nl, links)) return e;
  if (int e = dump_addrs(nl, addrs)) return e;
  if (int e = dump_default_routes(nl, routes)) return e;
  const Route* best = nullptr;
  for (const Route& r : routes) {
    // The lowest metric wins, 100 before 600, and of equal ones the first listed stays. best
    // points into routes, which must not change from here on.
    if (r.oif != 0 && (!best || r.metric < best->metric)) best = &r;
  }
  for (Adapter& a : links) {
    auto it = addrs.find(a.index);
    if (it != addrs.end()) a.ips = std::move(it->second);
    for (const Route& r : routes) {
      // A default route without a gateway adds nothing here but can still be best, so its link can
      // supply link_mac. Two routes through the same gateway list it twice.
      if (r.oif == a.index && !r.gateway.empty()) a.gateways.push_back({r.gateway, ""});
    }
    if (link_mac && best && best->oif == a.index) *link_mac = a.mac;
  }
  out = std::move(links);
  return 0;
}

// The links are dumped first because neighbour messages carry an index and no name. An entry whose
// link is not in that list is kept without a name being set. Unlike list_adapters, this appends
// while reading, so out may hold part of the table when an error is returned.
int list_neighbours(std::vector<ArpEntry>& out) {
  out.clear();
  NlSocket nl(NETLINK_ROUTE);
  if (!nl.ok()) return nl.error();
  std::vector<Adapter> links;
  if (int e = dump_links(nl, links)) return e;
  std::map<unsigned, std::string> names;
  for (const Adapter& a : links) names[a.index] = a.name;

  char req[MNL_SOCKET_BUFFER_SIZE];
  ndmsg* nd;
  nlmsghdr* nlh = nl_request(req, RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, nd);
  nd->ndm_family = AF_INET;
  auto fn = [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWNEIGH) return;
    ArpEntry e;
    unsigned ifindex = 0;
    if (!decode_neighbour(m, e, ifindex)) return;
    auto it = names.find(ifindex);
    if (it != names.end()) e.ifname = it->second;
    out.push_back(std::move(e));
  };
  return nl.dump(nlh, fn);
}

namespace {
// name is handed on as a pointer that stays the same through a whole dump; SocketDecoder relies on
// that to notice a change of protocol.
struct SocketKind {
  std::uint8_t family;
  std::uint8_t protocol;
  const char* name;
};

// The four sock_diag dumps (TCP, TCP6, UDP, UDP6), every message of a socket given to
// fn(message, kind). Keeps going when one kind cannot be listed; its error is the result.
template <class Fn>
int dump_sockets(Fn&& fn) {
  NlSocket nl(NETLINK_SOCK_DIAG);
  if (!nl.ok()) return nl.error();
  static const SocketKind kinds[] = {{AF_INET, IPPROTO_TCP, "TCP"},
                                     {AF_INET6, IPPROTO_TCP, "TCP6"},
                                     {AF_INET, IPPROTO_UDP, "UDP"},
                                     {AF_INET6, IPPROTO_UDP, "UDP6"}};
  int result = 0;
  for (const SocketKind& k : kinds) {
    char req[MNL_SOCKET_BUFFER_SIZE];
    inet_diag_req_v2* r;
    nlmsghdr* nlh = nl_request(req, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, r);
    r->sdiag_family = k.family;
    r->sdiag_protocol = k.protocol;
    // One bit for each state: all bits set asks for listening and closing sockets as well as
    // established ones.
    r->idiag_states = ~0u;
    auto each = [&](const nlmsghdr* m) {
      if (m->nlmsg_type == SOCK_DIAG_BY_FAMILY) fn(m, k);
    };
    // If several kinds fail, the last error is returned. The sockets of the other kinds have been
    // passed to fn by then, so an error can come with a partial listing.
    if (int e = nl.dump(nlh, each)) result = e;
  }
  return result;
}
}  // namespace

int list_sockets(std::vector<SocketEntry>& out) {
  out.clear();
  // Room for as many sockets as last time and some more: growing a table of 100,000 entries
  // step by step costs more in copies and fresh pages than the dump itself.
  static std::atomic<std::size_t> last_count{0};
  // Relaxed order is enough, as the count is only a size hint and no other data is published
  // through it.
  const std::size_t hint = last_count.load(std::memory_order_relaxed);
  // After 1000 sockets this reserves 1000 + 125 + 16 = 1141 places; the first call has no hint and
  // reserves nothing.
  if (hint) out.reserve(hint + hint / 8 + 16);
  // Each entry is a copy of the one the decoder keeps, which formats an address only when it
  // differs from the message before: a large table has few distinct addresses.
  SocketEntry e;
  SocketDecoder decoder;
  const int result = dump_sockets([&](const nlmsghdr* m, const SocketKind& k) {
    // e has to be copied, not moved: the decoder skips fields that it believes e still holds.
    if (decoder.decode(m, k.family, k.protocol == IPPROTO_TCP, k.name, e)) out.push_back(e);
  });
  last_count.store(out.size(), std::memory_order_relaxed);
  return result;
}

// fn sees the same entry each time, overwritten by the next message, so it must copy what it wants
// to keep. It runs while the dump is being read, and a slow fn delays the next read.
int each_socket(const std::function<void(const SocketEntry&)>& fn) {
  SocketEntry e;
  SocketDecoder decoder;
  return dump_sockets([&](const nlmsghdr* m, const SocketKind& k) {
    if (decoder.decode(m, k.family, k.protocol == IPPROTO_TCP, k.name, e)) fn(e);
  });
}

}  // namespace pal::linux_os
