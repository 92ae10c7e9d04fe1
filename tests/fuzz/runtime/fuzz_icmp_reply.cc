// Arbitrary packets against an expected echo: the check reads only what the packet
// holds, and a packet it takes carries our identifier, sequence and payload.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/os/linux/icmp_reply.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

// Input: one flag byte (bit 0: raw socket with IP header, bit 1: identifier checked,
// bit 2: a sender other than the pinged host), the 16-byte expectation, then the packet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 1 + 4 + 2 + 2 + 8;
  if (size < kHead) return 0;
  const std::uint8_t flags = data[0];
  pal::linux_os::EchoExpect want;
  std::memcpy(&want.from, data + 1, 4);
  std::memcpy(&want.id, data + 5, 2);
  std::memcpy(&want.seq, data + 7, 2);
  std::memcpy(&want.cookie, data + 9, 8);
  want.check_id = (flags & 2) != 0;
  const bool raw = (flags & 1) != 0;
  const std::uint32_t sender = (flags & 4) ? want.from ^ 1u : want.from;
  const std::uint8_t* pkt = data + kHead;
  const std::size_t len = size - kHead;

  if (!pal::linux_os::is_echo_reply(pkt, len, raw, sender, want)) return 0;
  check(sender == want.from);
  std::size_t off = 0;
  if (raw) {
    off = static_cast<std::size_t>(pkt[0] & 0x0F) * 4;
    check((pkt[0] >> 4) == 4 && off >= 20);
  }
  check(len >= off + 16);
  const std::uint8_t* icmp = pkt + off;
  check(icmp[0] == 0 && icmp[1] == 0);
  std::uint16_t seq;
  std::memcpy(&seq, icmp + 6, 2);
  check(ntohs(seq) == want.seq);
  check(!want.check_id || std::memcmp(icmp + 4, &want.id, 2) == 0);
  check(std::memcmp(icmp + 8, &want.cookie, 8) == 0);
  return 0;
}
