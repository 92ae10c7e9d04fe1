// Network queries of the utility library: adapters, the ARP table, ping, the link address.
#pragma once

#include <vector>

#include "HString.h"

class HNetworkUtil {
 public:
  struct HIPAddrNode {
    HString mstr_ip;    // dotted IPv4 address
    HString mstr_mask;  // dotted mask, empty for a gateway
  };

  class HNetwrokAdapterNode {
   public:
    HString mstr_name;  // interface name
    HString mstr_desc;
    HString mstr_mac;   // "AA:BB:CC:DD:EE:FF"
    unsigned int mi_index = 0;
    bool mb_up = false;
    std::vector<HIPAddrNode> mvt_ip;       // the adapter's IPv4 addresses
    std::vector<HIPAddrNode> mvt_gateway;  // its IPv4 default gateways
    // One line: name, hardware address, state, addresses with masks, gateways.
    HString to_str() const;
    void clear();
  };

  // Fills list with every adapter of the machine (loopback included only with the flag).
  static int GetNICInfo(std::vector<HNetwrokAdapterNode>& list, bool with_loopback);
  // Describes the adapter whose hardware address is mac (the node is cleared first).
  // 0 when found, -1 otherwise.
  static int get_match_nic(const HString& mac, HNetwrokAdapterNode& node);
  // Six bytes as "AA:BB:CC:DD:EE:FF"; fewer than six bytes give an empty text.
  static HString GetMACString(const unsigned char* bytes, int len = 6);
  // The address pair of the adapter that carries the default route; 0 when found.
  static int GetMainIPMAC(HString& ip, HString& mac);
  // One ICMP echo with a bounded wait; 0 only when the matching reply arrived, kPingNotSent
  // when the echo could not be sent from this machine at all.
  static int ping(const HString& host);
  static constexpr int kPingNotSent = -2;
};

class HNetworkProtocolUtil {
 public:
  struct HARPTable {
    HString mstr_ip;
    HString mstr_mac;  // empty when the entry holds no hardware address
    HString mstr_if;   // the interface it was learned on
  };
  static int get_arp_table(std::vector<HARPTable>& table, bool with_incomplete);
};
using HARPTable = HNetworkProtocolUtil::HARPTable;

class HSysInfoMgr {
 public:
  static HSysInfoMgr& ins();
  // Hardware address of the adapter that carries the IPv4 default route; empty when none.
  HString get_link_mac();
};
