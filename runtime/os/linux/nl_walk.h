// Reading one rtnetlink or sock_diag dump message: the family header and the attributes,
// each only within the length the message gives.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/os/os.h"

namespace pal::linux_os {

struct Route {
  unsigned oif = 0;
  std::string gateway;
  std::uint32_t metric = 0;
};

// Whether buf holds netlink messages end to end, none claiming more than is left. libmnl's
// own walk takes a length past 2 GiB for a negative one and would read far beyond buf.
bool nl_messages_ok(const void* buf, std::size_t len);

// RTM_NEWLINK: index, flags, name, hardware address and alias (desc).
bool decode_link(const nlmsghdr* m, Adapter& out);
// RTM_NEWADDR of an IPv4 address: the link index and the address with its mask.
bool decode_addr(const nlmsghdr* m, unsigned& index, NetAddr& out);
// RTM_NEWROUTE: an IPv4 unicast default route of the main table, one entry per next hop
// (appended to out).
bool decode_default_route(const nlmsghdr* m, std::vector<Route>& out);
// RTM_NEWNEIGH of an IPv4 neighbour that takes part in ARP; ifname is left to the caller.
bool decode_neighbour(const nlmsghdr* m, ArpEntry& out, unsigned& ifindex);
// SOCK_DIAG_BY_FAMILY of the given family; proto is the name given to the entry.
bool decode_socket(const nlmsghdr* m, std::uint8_t family, bool tcp, const char* proto,
                   SocketEntry& out);

}  // namespace pal::linux_os
