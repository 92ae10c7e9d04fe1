/*
 * Decides whether received bytes answer our echo: the sender is compared first, an IP header is
 * stepped over if present, then the ICMP fields and the cookie must match.
 */
#include "runtime/os/linux/icmp_reply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <cstring>

namespace pal::linux_os {

bool is_echo_reply(const std::uint8_t* pkt, std::size_t len, bool with_ip_header,
                   std::uint32_t sender, const EchoExpect& want) {
  if (sender != want.from) return false;
  if (with_ip_header) {
    if (len < 20 || (pkt[0] >> 4) != 4) return false;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0F) * 4;
    if (ihl < 20 || len < ihl || pkt[9] != IPPROTO_ICMP) return false;
    pkt += ihl;
    len -= ihl;
  }
  if (len < 8 + sizeof(want.cookie)) return false;
  if (pkt[0] != ICMP_ECHOREPLY || pkt[1] != 0) return false;
  std::uint16_t id, seq;
  std::memcpy(&id, pkt + 4, 2);
  std::memcpy(&seq, pkt + 6, 2);
  // id is compared in packet byte order, seq in host order.
  if (want.check_id && id != want.id) return false;
  if (ntohs(seq) != want.seq) return false;
  return std::memcmp(pkt + 8, &want.cookie, sizeof(want.cookie)) == 0;
}

}  // namespace pal::linux_os
