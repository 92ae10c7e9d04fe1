// Recognising the answer to our ICMP echo in a received packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pal::linux_os {

struct EchoExpect {
  std::uint32_t from = 0;  // the pinged address, network order
  std::uint16_t id = 0;    // checked only when check_id
  bool check_id = true;
  std::uint16_t seq = 0;
  std::uint64_t cookie = 0;  // the payload we sent
};

// Whether a received packet is the reply to our echo. with_ip_header: raw sockets hand
// over the IP header; datagram sockets do not (and the kernel owns the identifier).
bool is_echo_reply(const std::uint8_t* pkt, std::size_t len, bool with_ip_header,
                   std::uint32_t sender, const EchoExpect& want);

}  // namespace pal::linux_os
