/*
 * Accepts a received ARP body only when it is an Ethernet/IPv4 reply sent from the wanted address,
 * and only then copies out the sender's hardware address.
 */
#include "runtime/os/linux/arp_reply.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>

#include <cstring>

namespace pal::linux_os {

bool parse_arp_reply(const std::uint8_t* pkt, std::size_t len, std::uint32_t dest,
                     std::uint8_t mac[6]) {
  // Longer input passes, since short Ethernet frames arrive padded.
  if (len < sizeof(ArpPacket)) return false;
  ArpPacket a;
  std::memcpy(&a, pkt, sizeof(a));
  if (ntohs(a.htype) != ARPHRD_ETHER || ntohs(a.ptype) != ETH_P_IP || a.hlen != 6 ||
      a.plen != 4 || ntohs(a.oper) != ARPOP_REPLY || a.spa != dest)
    return false;
  std::memcpy(mac, a.sha, 6);
  return true;
}

}  // namespace pal::linux_os
