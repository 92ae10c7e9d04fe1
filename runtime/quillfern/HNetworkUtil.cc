// Network queries of the utility library, answered by the installed Os.
#include "HNetworkUtil.h"

#include <cstdio>

#include "runtime/os/os.h"

namespace {

HNetworkUtil::HNetwrokAdapterNode to_node(const pal::Adapter& a) {
  HNetworkUtil::HNetwrokAdapterNode n;
  n.mstr_name = HString(a.name);
  n.mstr_desc = HString(a.desc);
  n.mstr_mac = HString(a.mac);
  n.mi_index = a.index;
  n.mb_up = a.up;
  for (const pal::NetAddr& ip : a.ips) n.mvt_ip.push_back({HString(ip.ip), HString(ip.mask)});
  for (const pal::NetAddr& gw : a.gateways)
    n.mvt_gateway.push_back({HString(gw.ip), HString(gw.mask)});
  return n;
}

HString addr_list(const std::vector<HNetworkUtil::HIPAddrNode>& list) {
  if (list.empty()) return HString("-");
  HString out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out << HString(",");
    out << list[i].mstr_ip;
    if (list[i].mstr_mask.not_empty()) out << HString("/") << list[i].mstr_mask;
  }
  return out;
}

}  // namespace

HString HNetworkUtil::HNetwrokAdapterNode::to_str() const {
  HString out;
  out << mstr_name << HString(" ") << (mstr_mac.empty() ? HString("-") : mstr_mac)
      << HString(mb_up ? " up" : " down") << HString(" ip ") << addr_list(mvt_ip)
      << HString(" gw ") << addr_list(mvt_gateway);
  return out;
}

void HNetworkUtil::HNetwrokAdapterNode::clear() { *this = HNetwrokAdapterNode(); }

int HNetworkUtil::GetNICInfo(std::vector<HNetwrokAdapterNode>& list, bool with_loopback) {
  list.clear();
  std::vector<pal::Adapter> adapters;
  // A failure code goes back unchanged, and the caller's list is already empty by then.
  const int rc = pal::os().adapters(adapters);
  if (rc != 0) return rc;
  for (const pal::Adapter& a : adapters)
    if (with_loopback || !a.loopback) list.push_back(to_node(a));
  return 0;
}

// The node is cleared before any check, so a caller that gets -1 holds a blank node and not the
// last match. Loopback adapters are searched too, and the first adapter with the address wins.
int HNetworkUtil::get_match_nic(const HString& mac, HNetwrokAdapterNode& node) {
  node.clear();
  if (mac.empty()) return -1;
  std::vector<HNetwrokAdapterNode> list;
  if (GetNICInfo(list, true) != 0) return -1;
  for (const HNetwrokAdapterNode& n : list) {
    if (n.mstr_mac == mac) {
      node = n;
      return 0;
    }
  }
  return -1;
}

HString HNetworkUtil::GetMACString(const unsigned char* bytes, int len) {
  // Just the first six bytes are read, so a longer address is cut to them.
  if (!bytes || len < 6) return HString();
  // Six pairs of digits and five colons make 17 characters, plus the closing zero.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return HString(buf);
}

// Finds the adapter that carries the link's MAC and takes its first address. Once the link is
// known, mac stays filled even if -1 follows because no address was found.
int HNetworkUtil::GetMainIPMAC(HString& ip, HString& mac) {
  ip.clear();
  mac.clear();
  const std::string link = pal::os().link_mac();
  if (link.empty()) return -1;
  mac = HString(link);
  std::vector<pal::Adapter> adapters;
  if (pal::os().adapters(adapters) != 0) return -1;
  for (const pal::Adapter& a : adapters) {
    if (a.mac != link) continue;
    if (a.ips.empty()) return -1;
    ip = HString(a.ips.front().ip);
    return 0;
  }
  return -1;
}

// The Os result is returned as it comes, so the two constants must stay equal for callers that
// compare with kPingNotSent.
static_assert(HNetworkUtil::kPingNotSent == pal::kPingNotSent);
int HNetworkUtil::ping(const HString& host) { return pal::os().ping(host.get_str()); }

int HNetworkProtocolUtil::get_arp_table(std::vector<HARPTable>& table, bool with_incomplete) {
  table.clear();
  std::vector<pal::ArpEntry> entries;
  const int rc = pal::os().arp_table(entries);
  if (rc != 0) return rc;
  for (const pal::ArpEntry& e : entries) {
    if (e.incomplete && !with_incomplete) continue;
    table.push_back({HString(e.ip), HString(e.mac), HString(e.ifname)});
  }
  return 0;
}

HSysInfoMgr& HSysInfoMgr::ins() {
  // Never deleted, so the reference stays valid while other statics are torn down at exit.
  static HSysInfoMgr* mgr = new HSysInfoMgr();
  return *mgr;
}

HString HSysInfoMgr::get_link_mac() { return HString(pal::os().link_mac()); }
