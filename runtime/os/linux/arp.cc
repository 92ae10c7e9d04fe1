// ARP who-has on the link that owns the source address, waiting for the destination's reply.
#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/os/linux/linux_internal.h"

namespace pal::linux_os {
namespace {

// out is written only after all six fields matched. The length test asks for 6 * 2 digits + 5
// colons = 17 characters, because sscanf alone would accept trailing text and one-digit fields. It
// also turns away the empty text that format_mac gives for an address that is not 6 bytes long.
bool parse_mac(const std::string& text, std::uint8_t out[6]) {
  unsigned v[6];
  if (text.size() != 17 ||
      std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
  return true;
}

// Closes the descriptor on each return path of send_arp; copying is deleted so that two owners
// cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// mac is written only when 0 is returned.
std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[6],
                       unsigned timeout_ms) {
  const std::uint32_t host_dest = ntohl(dest);
  if (dest == 0 || dest == 0xFFFFFFFFu || (host_dest >> 28) == 0xE || src == 0)
    return kErrInvalidParameter;

  std::vector<Adapter> adapters;
  if (list_adapters(adapters, nullptr) != 0) return kErrNotSupported;
  char src_text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &src, src_text, sizeof(src_text));
  const Adapter* owner = nullptr;
  // Both texts come from inet_ntop, so equal addresses are spelled alike. The loop does not stop
  // at a match: of two links with the same address, the later one is used.
  for (const Adapter& a : adapters) {
    for (const NetAddr& ip : a.ips) {
      if (ip.ip == src_text) owner = &a;
    }
  }
  if (!owner) return kErrInvalidParameter;
  std::uint8_t own_mac[6];
  if (owner->loopback || !owner->up || !parse_mac(owner->mac, own_mac)) return kErrNotSupported;

  // With SOCK_DGRAM the kernel adds and strips the link header, so both req and the received bytes
  // begin at the ARP body.
  Fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (fd.get() < 0) return kErrNotSupported;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ARP);
  ll.sll_ifindex = static_cast<int>(owner->index);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) return kErrNotSupported;

  // tha stays zero, as it is the address being asked for. spa and tpa arrive in network order and
  // are stored unconverted.
  ArpPacket req{};
  req.htype = htons(ARPHRD_ETHER);
  req.ptype = htons(ETH_P_IP);
  req.hlen = 6;
  req.plen = 4;
  req.oper = htons(ARPOP_REQUEST);
  std::memcpy(req.sha, own_mac, 6);
  req.spa = src;
  req.tpa = dest;
  sockaddr_ll to = ll;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  if (sendto(fd.get(), &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
      static_cast<ssize_t>(sizeof(req)))
    return kErrNotSupported;

  using clock = std::chrono::steady_clock;
  // One fixed deadline, so that unrelated ARP traffic cannot prolong the wait: with 1000 ms, a
  // foreign packet after 300 ms leaves about 700 ms for the next poll.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return kErrGenFailure;
    pollfd p{fd.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return kErrGenFailure;
    // A timeout or a signal goes back to the deadline check above.
    if (r <= 0) continue;
    std::uint8_t buf[256];
    sockaddr_ll from{};
    socklen_t flen = sizeof(from);
    ssize_t n = recvfrom(fd.get(), buf, sizeof(buf), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &flen);
    // Packets of other links may have been queued before the bind took effect.
    if (n <= 0 || from.sll_ifindex != ll.sll_ifindex) continue;
    std::uint8_t got[6];
    if (parse_arp_reply(buf, static_cast<std::size_t>(n), dest, got)) {
      std::memcpy(mac, got, 6);
      return 0;
    }
  }
}

}  // namespace pal::linux_os
