// The IPv4-over-Ethernet ARP body, and recognising the answer to our who-has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pal::linux_os {

struct __attribute__((packed)) ArpPacket {
  std::uint16_t htype;
  std::uint16_t ptype;
  std::uint8_t hlen;
  std::uint8_t plen;
  std::uint16_t oper;
  std::uint8_t sha[6];
  std::uint32_t spa;
  std::uint8_t tha[6];
  std::uint32_t tpa;
};
static_assert(sizeof(ArpPacket) == 28);

// An ARP packet (no link header) that answers for dest: copies the sender's address.
bool parse_arp_reply(const std::uint8_t* pkt, std::size_t len, std::uint32_t dest,
                     std::uint8_t mac[6]);

}  // namespace pal::linux_os
