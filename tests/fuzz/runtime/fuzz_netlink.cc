// Arbitrary bytes as a netlink dump answer: the messages are walked as the backend walks
// them and each one is read by every decoder; nothing is read beyond a message's length.
#include <linux/inet_diag.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/os/linux/nl_walk.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool mac_ok(const std::string& mac) { return mac.empty() || mac.size() == 17; }

void each(const nlmsghdr* m) {
  using namespace pal::linux_os;
  pal::Adapter a;
  if (decode_link(m, a)) {
    check(mac_ok(a.mac));
    check(a.name.find('\0') == std::string::npos && a.desc.find('\0') == std::string::npos);
  }
  unsigned index = 0;
  pal::NetAddr addr;
  if (decode_addr(m, index, addr)) check(!addr.ip.empty() && !addr.mask.empty());
  std::vector<Route> routes;
  decode_default_route(m, routes);
  for (const Route& r : routes) check(r.gateway.empty() || r.gateway.size() >= 7);
  pal::ArpEntry e;
  unsigned ifindex = 0;
  if (decode_neighbour(m, e, ifindex)) {
    check(!e.ip.empty() && mac_ok(e.mac));
    check(!e.incomplete || e.mac.empty() || e.mac.size() == 17);
  }
  // The decoder that rewrites only what changed agrees with the plain one, message after
  // message.
  static SocketDecoder decoder;
  static pal::SocketEntry reused;
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    pal::SocketEntry s;
    const bool ok = decode_socket(m, family, family == AF_INET, "TCP", s);
    if (ok) check(!s.state.empty() && !s.local_ip.empty() && !s.remote_ip.empty());
    check(decoder.decode(m, family, family == AF_INET, "TCP", reused) == ok);
    if (ok)
      check(reused.local_ip == s.local_ip && reused.remote_ip == s.remote_ip &&
            reused.state == s.state && reused.local_port == s.local_port && reused.inode == s.inode);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The kernel hands over aligned buffers; an exact-size copy keeps overreads visible.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  // The backend walks only what passes this check.
  if (pal::linux_os::nl_messages_ok(buf.get(), size)) pal::linux_os::nl_walk(buf.get(), size, 0, 0, each);
  return 0;
}
