#include "runtime/os/linux/link_entries.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pal::linux_os {

namespace {

constexpr int kDumpTries = 3;

std::string ip_text(int family, const void* p, std::size_t len) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if ((family == AF_INET && len >= 4) || (family == AF_INET6 && len >= 16))
    if (::inet_ntop(family, p, buf, sizeof buf)) return buf;
  return "?";
}

std::string link_name(const LinkNames& names, int index) {
  const auto it = names.find(index);
  return it != names.end() ? it->second : "if" + std::to_string(index);
}

const char* type_name(unsigned char type) {
  switch (type) {
    case RTN_LOCAL: return "local";
    case RTN_BROADCAST: return "broadcast";
    case RTN_ANYCAST: return "anycast";
    case RTN_MULTICAST: return "multicast";
    case RTN_BLACKHOLE: return "blackhole";
    case RTN_UNREACHABLE: return "unreachable";
    case RTN_PROHIBIT: return "prohibit";
    case RTN_THROW: return "throw";
    case RTN_NAT: return "nat";
    default: return nullptr;
  }
}

// RTA_VIA: a gateway of another family (an IPv4 route via an IPv6 neighbour).
std::string via_text(const nlattr* a) {
  const auto len = mnl_attr_get_payload_len(a);
  if (len < sizeof(rtvia)) return "?";
  const auto* v = static_cast<const rtvia*>(mnl_attr_get_payload(a));
  return ip_text(v->rtvia_family, v->rtvia_addr, len - sizeof(rtvia));
}

// The hops of RTA_MULTIPATH, each " nexthop via GW dev NAME".
std::string hops_text(const nlattr* a, int family, const LinkNames& names) {
  std::string out;
  const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
  std::size_t left = mnl_attr_get_payload_len(a);
  while (left >= sizeof(rtnexthop)) {
    const auto* nh = reinterpret_cast<const rtnexthop*>(p);
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
    out += " nexthop";
    auto* at = reinterpret_cast<const nlattr*>(p + RTNH_LENGTH(0));
    for (int rem = static_cast<int>(nh->rtnh_len - RTNH_LENGTH(0)); mnl_attr_ok(at, rem);
         rem -= static_cast<int>(MNL_ALIGN(at->nla_len)), at = mnl_attr_next(at)) {
      if (mnl_attr_get_type(at) == RTA_GATEWAY)
        out += " via " + ip_text(family, mnl_attr_get_payload(at), mnl_attr_get_payload_len(at));
      else if (mnl_attr_get_type(at) == RTA_VIA)
        out += " via " + via_text(at);
    }
    out += " dev " + link_name(names, nh->rtnh_ifindex);
    const std::size_t step = RTNH_ALIGN(nh->rtnh_len);
    if (step > left) break;
    p += step;
    left -= step;
  }
  return out;
}

}  // namespace

int dump_messages(NlSocket& nl, std::uint16_t type, std::uint8_t family, std::vector<NlMsg>& out) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  rtgenmsg* gen;
  nlmsghdr* nlh = nl_request(buf.data(), type, NLM_F_REQUEST | NLM_F_DUMP, gen);
  gen->rtgen_family = family;
  auto copy = [&out](const nlmsghdr* m) {
    const char* p = reinterpret_cast<const char*>(m);
    out.emplace_back(p, p + m->nlmsg_len);
  };
  int e = EINTR;
  for (int i = 0; i < kDumpTries && e == EINTR; ++i) {
    out.clear();
    e = nl.dump(nlh, copy);
  }
  return e;
}

std::vector<NlLink> parse_links(const std::vector<NlMsg>& msgs) {
  std::vector<NlLink> links;
  for (const NlMsg& m : msgs) {
    auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
    if (nlh->nlmsg_type != RTM_NEWLINK) continue;
    auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    NlLink l{ifm->ifi_index, ifm->ifi_flags, ""};
    mnl_attr_parse(
        nlh, sizeof(*ifm),
        [](const nlattr* a, void* d) {
          if (mnl_attr_get_type(a) == IFLA_IFNAME && mnl_attr_validate(a, MNL_TYPE_STRING) >= 0)
            static_cast<NlLink*>(d)->name = mnl_attr_get_str(a);
          return MNL_CB_OK;
        },
        &l);
    links.push_back(l);
  }
  return links;
}

std::uint32_t route_table(const nlmsghdr* nlh) {
  std::uint32_t table = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_table;
  for_each_attr(nlh, sizeof(rtmsg), [&](nlattr* a) {
    if (mnl_attr_get_type(a) == RTA_TABLE && mnl_attr_get_payload_len(a) >= 4) table = mnl_attr_get_u32(a);
  });
  return table;
}

std::string address_text(const nlmsghdr* nlh, const LinkNames& names) {
  auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  std::string local, address;
  for_each_attr(nlh, sizeof(ifaddrmsg), [&](nlattr* a) {
    const auto t = mnl_attr_get_type(a);
    if (t == IFA_LOCAL) local = ip_text(ifa->ifa_family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
    if (t == IFA_ADDRESS) address = ip_text(ifa->ifa_family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
  });
  // IFA_LOCAL is the link's own address; an IFA_ADDRESS apart from it is the far end.
  if (local.empty()) local = address;
  const std::string len = "/" + std::to_string(ifa->ifa_prefixlen);
  const std::string what = address.empty() || address == local ? local + len : local + " peer " + address + len;
  return "address " + what + " dev " + link_name(names, static_cast<int>(ifa->ifa_index));
}

std::string route_text(const nlmsghdr* nlh, const LinkNames& names) {
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  const int family = rt->rtm_family;
  std::string dst, via, dev, hops;
  std::uint32_t metric = 0;
  for_each_attr(nlh, sizeof(rtmsg), [&](nlattr* a) {
    const auto t = mnl_attr_get_type(a);
    if (t == RTA_DST) dst = ip_text(family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
    else if (t == RTA_GATEWAY) via = ip_text(family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
    else if (t == RTA_VIA) via = via_text(a);
    else if (t == RTA_OIF && mnl_attr_get_payload_len(a) >= 4) dev = link_name(names, static_cast<int>(mnl_attr_get_u32(a)));
    else if (t == RTA_PRIORITY && mnl_attr_get_payload_len(a) >= 4) metric = mnl_attr_get_u32(a);
    else if (t == RTA_MULTIPATH) hops = hops_text(a, family, names);
  });
  std::string out = "route ";
  if (rt->rtm_type != RTN_UNICAST) {
    const char* n = type_name(rt->rtm_type);
    out += (n ? std::string(n) : "type " + std::to_string(rt->rtm_type)) + " ";
  }
  if (rt->rtm_dst_len == 0 && (family == AF_INET || !via.empty() || !hops.empty())) out += "default";
  else out += (dst.empty() ? std::string(family == AF_INET6 ? "::" : "0.0.0.0") : dst) + "/" + std::to_string(rt->rtm_dst_len);
  if (!via.empty()) out += " via " + via;
  if (!dev.empty()) out += " dev " + dev;
  out += hops;
  if (const std::uint32_t table = route_table(nlh); table != RT_TABLE_MAIN) out += " table " + std::to_string(table);
  if (metric) out += " metric " + std::to_string(metric);
  if (rt->rtm_tos) {
    char tos[8];
    std::snprintf(tos, sizeof tos, "0x%02x", rt->rtm_tos);
    out += std::string(" tos ") + tos;
  }
  return out;
}

int links_now(std::vector<NlLink>& out) {
  out.clear();
  NlSocket nl(NETLINK_ROUTE);
  if (!nl.ok()) return nl.error();
  std::vector<NlMsg> links;
  if (int e = dump_messages(nl, RTM_GETLINK, AF_PACKET, links)) return e;
  out = parse_links(links);
  return 0;
}

int entries_now(std::set<std::string>& out) {
  out.clear();
  NlSocket nl(NETLINK_ROUTE);
  if (!nl.ok()) return nl.error();
  std::vector<NlMsg> links, addrs, routes;
  if (int e = dump_messages(nl, RTM_GETLINK, AF_PACKET, links)) return e;
  if (int e = dump_messages(nl, RTM_GETADDR, AF_UNSPEC, addrs)) return e;
  if (int e = dump_messages(nl, RTM_GETROUTE, AF_UNSPEC, routes)) return e;
  LinkNames names;
  for (const NlLink& l : parse_links(links)) names[l.index] = l.name;
  for (const NlMsg& m : addrs) {
    auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
    const int family = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh))->ifa_family;
    if (nlh->nlmsg_type == RTM_NEWADDR && (family == AF_INET || family == AF_INET6)) out.insert(address_text(nlh, names));
  }
  for (const NlMsg& m : routes) {
    auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
    const int family = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_family;
    if (nlh->nlmsg_type == RTM_NEWROUTE && (family == AF_INET || family == AF_INET6)) out.insert(route_text(nlh, names));
  }
  return 0;
}

}  // namespace pal::linux_os
