/*
 * Turns single rtnetlink and sock_diag messages into the backend's entries. Each decoder first
 * makes sure that the message can hold its family header, and returns false for a message it has
 * no use for. Links, addresses, routes and neighbours are then put together from attributes, with
 * decisions that need several of them left until after the walk. Sockets need only the fixed
 * header; SocketDecoder also remembers the previous message to save formatting.
 */
#include "runtime/os/linux/nl_walk.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/inet_diag.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstring>

#include "runtime/os/linux/linux_internal.h"

namespace pal::linux_os {
namespace {

// The family header of T, when the message is long enough to hold it.
template <class T>
const T* family_header(const nlmsghdr* m) {
  // The pointer returned below leads into the receive buffer, so it is valid only as long as the
  // message is.
  if (m->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(T))) return nullptr;
  // mnl_nlmsg_get_payload's sum, without a call into the library for every message.
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(m) + MNL_NLMSG_HDRLEN);
}

// Calls fn(type, attr) for every attribute after the family header of nlh. The walk ends
// at the message's own length: libmnl's tail rounds it up, past the end of a last message
// that comes without padding.
template <class Fn>
void for_each_attr(const nlmsghdr* nlh, std::size_t header_len, Fn fn) {
  const char* tail = reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len;
  auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, header_len));
  // The remaining length has to be signed. After an unpadded last attribute of 5 bytes the next
  // one would start at 8, which leaves 5 - 8 = -3, and mnl_attr_ok refuses it.
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    fn(mnl_attr_get_type(attr), attr);
    attr = mnl_attr_next(attr);
  }
}

// A string attribute up to its first NUL or its end: the kernel terminates them, but
// nothing here relies on it.
std::string attr_string(const nlattr* attr) {
  auto* p = static_cast<const char*>(mnl_attr_get_payload(attr));
  return std::string(p, strnlen(p, mnl_attr_get_payload_len(attr)));
}

std::string ipv4_text(const void* addr) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, addr, buf, sizeof(buf)) ? std::string(buf) : std::string();
}

}  // namespace

bool decode_link(const nlmsghdr* m, Adapter& a) {
  auto* info = family_header<ifinfomsg>(m);
  if (!info) return false;
  a.index = static_cast<unsigned>(info->ifi_index);
  a.up = (info->ifi_flags & IFF_UP) != 0;
  a.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
  std::string alias;
  for_each_attr(m, sizeof(ifinfomsg), [&](int type, const nlattr* attr) {
    if (type == IFLA_IFNAME) {
      a.name = attr_string(attr);
    } else if (type == IFLA_ADDRESS) {
      a.mac = format_mac(static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr)),
                         mnl_attr_get_payload_len(attr));
    } else if (type == IFLA_IFALIAS) {
      alias = attr_string(attr);
    }
  });
  // Chosen after the walk, so that the order of the name and alias attributes does not matter.
  a.desc = alias.empty() ? a.name : alias;
  return true;
}

bool decode_addr(const nlmsghdr* m, unsigned& index, NetAddr& out) {
  auto* msg = family_header<ifaddrmsg>(m);
  if (!msg || msg->ifa_family != AF_INET) return false;
  std::string local, address;
  for_each_attr(m, sizeof(ifaddrmsg), [&](int type, const nlattr* attr) {
    // ipv4_text reads four bytes, so an attribute of another length must not reach it.
    if (mnl_attr_get_payload_len(attr) != 4) return;
    if (type == IFA_LOCAL) local = ipv4_text(mnl_attr_get_payload(attr));
    if (type == IFA_ADDRESS) address = ipv4_text(mnl_attr_get_payload(attr));
  });
  // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  std::string ip = local.empty() ? address : local;
  if (ip.empty()) return false;
  index = msg->ifa_index;
  out = {ip, prefix_to_mask(msg->ifa_prefixlen)};
  return true;
}

bool decode_default_route(const nlmsghdr* m, std::vector<Route>& out) {
  auto* r = family_header<rtmsg>(m);
  // A destination length of 0 marks the default route; the unicast test leaves out types such as
  // blackhole and unreachable, which lead to no gateway.
  if (!r || r->rtm_family != AF_INET || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST)
    return false;
  // The header field has only 8 bits. RTA_TABLE, when present, replaces it with the full number,
  // so the table can be judged only after the walk.
  std::uint32_t table = r->rtm_table;
  Route base;
  // Hops are held back here because the metric may follow them in the message and the table may
  // still rule the route out.
  std::vector<Route> hops;
  for_each_attr(m, sizeof(rtmsg), [&](int type, const nlattr* attr) {
    std::uint16_t len = mnl_attr_get_payload_len(attr);
    if (type == RTA_TABLE && len == 4) table = mnl_attr_get_u32(attr);
    if (type == RTA_OIF && len == 4) base.oif = mnl_attr_get_u32(attr);
    if (type == RTA_PRIORITY && len == 4) base.metric = mnl_attr_get_u32(attr);
    if (type == RTA_GATEWAY && len == 4) base.gateway = ipv4_text(mnl_attr_get_payload(attr));
    if (type == RTA_MULTIPATH) {
      auto* p = static_cast<const char*>(mnl_attr_get_payload(attr));
      std::size_t left = len;
      while (left >= sizeof(rtnexthop)) {
        auto* nh = reinterpret_cast<const rtnexthop*>(p);
        // A length below the header size would make the subtraction for alen wrap, and one above
        // left would lead past the attribute.
        if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
        Route hop;
        hop.oif = static_cast<unsigned>(nh->rtnh_ifindex);
        // What remains for the hop's own attributes. A hop with just an IPv4 gateway is 16 bytes
        // long: 8 for the header and 8 for the attribute.
        std::size_t alen = nh->rtnh_len - RTNH_LENGTH(0);
        auto* a = reinterpret_cast<const nlattr*>(p + RTNH_LENGTH(0));
        while (mnl_attr_ok(a, static_cast<int>(alen))) {
          if (mnl_attr_get_type(a) == RTA_GATEWAY && mnl_attr_get_payload_len(a) == 4)
            hop.gateway = ipv4_text(mnl_attr_get_payload(a));
          std::size_t step = MNL_ALIGN(a->nla_len);
          // The rounded step can exceed what is left when the last attribute has no padding;
          // stopping here keeps the unsigned alen from wrapping. The step between hops is guarded
          // in the same way.
          if (step >= alen) break;
          alen -= step;
          a = mnl_attr_next(a);
        }
        hops.push_back(hop);
        std::size_t step = RTNH_ALIGN(nh->rtnh_len);
        if (step >= left) break;
        left -= step;
        p += step;
      }
    }
  });
  if (table != RT_TABLE_MAIN) return false;
  if (hops.empty()) {
    out.push_back(base);
  } else {
    for (Route& h : hops) {
      // The metric belongs to the route as a whole, while link and gateway come from the hop:
      // metric 100 with two hops gives two entries of metric 100.
      h.metric = base.metric;
      out.push_back(h);
    }
  }
  return true;
}

// e should come in fresh: mac is set only if the message has a link-layer address, and a false
// return may leave e partly filled.
bool decode_neighbour(const nlmsghdr* m, ArpEntry& e, unsigned& ifindex) {
  auto* n = family_header<ndmsg>(m);
  if (!n || n->ndm_family != AF_INET) return false;
  // Entries that never take part in ARP (multicast, broadcast) are not ARP entries.
  if (n->ndm_state & NUD_NOARP) return false;
  for_each_attr(m, sizeof(ndmsg), [&](int type, const nlattr* attr) {
    if (type == NDA_DST && mnl_attr_get_payload_len(attr) == 4)
      e.ip = ipv4_text(mnl_attr_get_payload(attr));
    if (type == NDA_LLADDR)
      e.mac = format_mac(static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr)),
                         mnl_attr_get_payload_len(attr));
  });
  if (e.ip.empty()) return false;
  ifindex = static_cast<unsigned>(n->ndm_ifindex);
  e.incomplete = (n->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) != 0 || e.mac.empty();
  // A failed entry can still carry an address from earlier; it is dropped so that an incomplete
  // entry shows none.
  if (e.incomplete && (n->ndm_state & (NUD_INCOMPLETE | NUD_FAILED))) e.mac.clear();
  return true;
}

namespace {
// The family must be the one asked for, because the callers format the addresses by it: 4 bytes
// for IPv4, 16 for IPv6.
const inet_diag_msg* socket_header(const nlmsghdr* m, std::uint8_t family) {
  auto* d = family_header<inet_diag_msg>(m);
  if (!d || d->idiag_family != family) return nullptr;
  if (family != AF_INET && family != AF_INET6) return nullptr;
  return d;
}

// Two 16-byte addresses alike, in two loads each rather than a call to memcmp.
bool same_address(const std::uint32_t* a, const std::uint32_t* b) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, a, sizeof(x));
  std::memcpy(y, b, sizeof(y));
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// Datagram sockets reuse the TCP state numbers: 1 means connected, and any other value is shown as
// UNCONN.
const char* socket_state(const inet_diag_msg* d, bool tcp) {
  if (tcp) return tcp_state_name(d->idiag_state);
  return d->idiag_state == 1 ? "ESTAB" : "UNCONN";
}
}  // namespace

// Must be given the same e on each call, unchanged in between, since it rewrites the texts only
// where the message differs from the one before. A rejected message changes neither e nor the
// remembered values.
bool SocketDecoder::decode(const nlmsghdr* m, std::uint8_t family, bool tcp, const char* proto,
                           SocketEntry& e) {
  const inet_diag_msg* d = socket_header(m, family);
  if (!d) return false;
  char buf[INET6_ADDRSTRLEN];
  if (family != family_) {
    family_ = family;
    e.local_ip.assign(buf, format_ip(family, d->id.idiag_src, buf));
    e.remote_ip.assign(buf, format_ip(family, d->id.idiag_dst, buf));
  } else {
    if (!same_address(src_, d->id.idiag_src))
      e.local_ip.assign(buf, format_ip(family, d->id.idiag_src, buf));
    if (!same_address(dst_, d->id.idiag_dst))
      e.remote_ip.assign(buf, format_ip(family, d->id.idiag_dst, buf));
  }
  std::memcpy(src_, d->id.idiag_src, sizeof(src_));
  std::memcpy(dst_, d->id.idiag_dst, sizeof(dst_));
  // Pointers are compared, not texts. Equal text at another address costs only a needless
  // assignment, but the text behind a remembered pointer must not change.
  if (proto != proto_) e.proto = proto_ = proto;
  const char* state = socket_state(d, tcp);
  if (state != state_) e.state = state_ = state;
  e.local_port = ntohs(d->id.idiag_sport);
  e.remote_port = ntohs(d->id.idiag_dport);
  e.inode = d->idiag_inode;
  return true;
}

// Keeps nothing between calls and writes each field it covers, so e may be any entry, unlike with
// SocketDecoder.
bool decode_socket(const nlmsghdr* m, std::uint8_t family, bool tcp, const char* proto,
                   SocketEntry& e) {
  const inet_diag_msg* d = socket_header(m, family);
  if (!d) return false;
  char lbuf[INET6_ADDRSTRLEN], rbuf[INET6_ADDRSTRLEN];
  const std::size_t llen = format_ip(d->idiag_family, d->id.idiag_src, lbuf);
  const std::size_t rlen = format_ip(d->idiag_family, d->id.idiag_dst, rbuf);
  e.proto = proto;
  e.local_ip.assign(lbuf, llen);
  e.local_port = ntohs(d->id.idiag_sport);
  e.remote_ip.assign(rbuf, rlen);
  e.remote_port = ntohs(d->id.idiag_dport);
  e.state = socket_state(d, tcp);
  e.inode = d->idiag_inode;
  return true;
}

}  // namespace pal::linux_os
