// Arbitrary packets as the answer to our who-has: only an Ethernet/IPv4 reply from the
// asked address with a 6-byte hardware address counts, and its sender address is taken.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/os/linux/arp_reply.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

// Input: the asked address (4 bytes, network order), then the packet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t dest;
  std::memcpy(&dest, data, 4);
  const std::uint8_t* pkt = data + 4;
  const std::size_t len = size - 4;
  std::uint8_t mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  if (!pal::linux_os::parse_arp_reply(pkt, len, dest, mac)) {
    for (std::uint8_t b : mac) check(b == 0xEE);
    return 0;
  }
  check(len >= 28);
  check(pkt[0] == 0 && pkt[1] == 1 && pkt[2] == 0x08 && pkt[3] == 0x00);  // Ethernet, IPv4
  check(pkt[4] == 6 && pkt[5] == 4 && pkt[6] == 0 && pkt[7] == 2);         // lengths, reply
  check(std::memcmp(pkt + 14, &dest, 4) == 0);
  check(std::memcmp(mac, pkt + 8, 6) == 0);
  return 0;
}
