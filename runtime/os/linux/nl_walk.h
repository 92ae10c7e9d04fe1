// Reading one rtnetlink or sock_diag dump message: the family header and the attributes,
// each only within the length the message gives.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cerrno>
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
// own walk takes a length past 2 GiB for a negative one and would read far beyond buf, so
// every read is checked with this before libmnl walks it.
bool nl_messages_ok(const void* buf, std::size_t len);

// The messages of one read that passed nl_messages_ok, walked by libmnl (mnl_cb_run):
// fn(message) for each message of a family (type NLMSG_MIN_TYPE and up), NOOP and OVERRUN
// skipped. kNlMore when the dump goes on, else its result: 0 at its end or an
// acknowledgement, the errno of an error message, ESRCH for another socket's message, EPROTO
// for the answer to another request, EINTR for a dump the kernel marks interrupted (the
// table changed).
constexpr int kNlMore = -1;
template <class Fn>
int nl_walk(const void* buf, std::size_t len, unsigned seq, unsigned portid, Fn&& fn) {
  auto call = [&fn](const nlmsghdr* m) { fn(m); };
  using Call = decltype(call);
  mnl_cb_t each = [](const nlmsghdr* m, void* data) {
    (*static_cast<Call*>(data))(m);
    return MNL_CB_OK;
  };
  errno = 0;
  const int rc = mnl_cb_run(buf, len, seq, portid, each, &call);
  if (rc == MNL_CB_ERROR) return errno ? errno : EIO;
  return rc == MNL_CB_STOP ? 0 : kNlMore;
}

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

// decode_socket for a run of messages decoded into one and the same entry: a text is
// written only when it differs from the message before (a large table has few distinct
// local addresses, remote addresses and states), so that most messages cost no formatting
// and no copy. On false the entry is as it was.
class SocketDecoder {
 public:
  bool decode(const nlmsghdr* m, std::uint8_t family, bool tcp, const char* proto,
              SocketEntry& out);

 private:
  const char* proto_ = nullptr;
  const char* state_ = nullptr;
  int family_ = -1;  // of the addresses below; -1: none yet
  std::uint32_t src_[4] = {}, dst_[4] = {};
};

}  // namespace pal::linux_os
