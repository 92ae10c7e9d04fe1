// The links, addresses and routes of rtnetlink dumps, and an address or a route in words an
// administrator reads (as ip(8) prints it, more or less). The device tool records and puts
// back what it names so; the commands that bring links back check, by the same words, that
// each one is there again. Links only this and libmnl, as the device tool does.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/os/linux/nl_socket.h"

namespace pal::linux_os {

using NlMsg = std::vector<char>;

struct NlLink {
  int index;
  unsigned flags;
  std::string name;
};

// Every message of a dump of the given type, copied; 0 or an errno. An interrupted dump
// (the table changed while it was read) is half a listing: it is asked again.
int dump_messages(NlSocket& nl, std::uint16_t type, std::uint8_t family, std::vector<NlMsg>& out);
std::vector<NlLink> parse_links(const std::vector<NlMsg>& msgs);

// Calls f on each attribute after the fixed header of the given size.
template <typename F>
void for_each_attr(const nlmsghdr* nlh, std::size_t header, F f) {
  auto* h = const_cast<nlmsghdr*>(nlh);
  const char* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(h));
  for (auto* a = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(h, header));
       mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
    f(a);
}

// A route's table: RTA_TABLE when there, else the header's.
std::uint32_t route_table(const nlmsghdr* nlh);

// Link names by index, for the texts below; an index not in it is written "if7".
using LinkNames = std::map<int, std::string>;

// "address 198.18.77.1/24 dev va"; "address 10.0.0.1 peer 10.0.0.2/32 dev tun0".
std::string address_text(const nlmsghdr* nlh, const LinkNames& names);
// "route default via 198.18.77.2 dev va"; "route 198.19.5.0/24 via 198.18.77.2 dev va
// metric 50"; a table other than main, a type other than unicast, a TOS and the hops of a
// multipath route are named too, so that two routes the kernel keeps apart read apart.
std::string route_text(const nlmsghdr* nlh, const LinkNames& names);

// The texts of every address and route the kernel has now, all tables; 0 or an errno.
int entries_now(std::set<std::string>& out);
// The links now; 0 or an errno.
int links_now(std::vector<NlLink>& out);

}  // namespace pal::linux_os
