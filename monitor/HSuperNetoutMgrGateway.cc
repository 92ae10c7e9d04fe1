// Gateway identity: learning the office gateway's hardware address while online and
// checking, while offline, whether the machine still sits behind it.
#include <vector>

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HEnvironment.h"
#include "platform/HNetworkUtil.h"
#include "platform/HWinApi.h"

namespace {
const char* const kModule = "HSuperNetoutMgr";
const HString kNoAddress("0.0.0.0");

bool usable_ip(const HString& ip) { return ip.not_empty() && ip != kNoAddress; }
}  // namespace

// Returns 0 with mac filled in, or a nonzero error code with mac untouched. Both callers pass an
// empty string and rely on it staying empty after a failure.
int GetDestMACByARP(const HString& src_ip, const HString& gw_ip, HString& mac) {
  // The table first, so that a known gateway costs no traffic.
  std::vector<HARPTable> table;
  HNetworkProtocolUtil::get_arp_table(table, false);
  for (const HARPTable& entry : table) {
    if (entry.mstr_ip != gw_ip) continue;
    if (entry.mstr_mac.empty() || entry.mstr_mac == HString("00:00:00:00:00:00") ||
        entry.mstr_mac == HString("FF:FF:FF:FF:FF:FF")) {
      continue;  // a later entry for the same address may still hold one
    }
    mac = entry.mstr_mac;
    return 0;
  }

  IPAddr dest = inet_addr(gw_ip.get_str(0).c_str());
  IPAddr src = inet_addr(src_ip.get_str(0).c_str());
  unsigned char buf[6] = {0, 0, 0, 0, 0, 0};
  // SendARP reads len as the buffer size and overwrites it with the number of bytes written, hence
  // the check after the call.
  ULONG len = 6;
  DWORD ret = SendARP(dest, src, buf, &len);
  if (ret != 0) return static_cast<int>(ret);
  // "Success" with anything but six bytes is no hardware address we could compare.
  if (len != 6) return static_cast<int>(ERROR_GEN_FAILURE);
  mac = HNetworkUtil::GetMACString(buf, 6);
  return 0;
}

// Learns the pair of addresses that check_gate_mac later compares against, using the adapter's
// first gateway and first IP. If either address is missing it returns -1 and keeps the pair
// learned before.
int HSuperNetoutMgr::get_mac_info() {
  HString link = HSysInfoMgr::ins().get_link_mac();
  HString gate;
  HNetworkUtil::HNetwrokAdapterNode node;
  if (HNetworkUtil::get_match_nic(link, node) == 0 && !node.mvt_gateway.empty() &&
      !node.mvt_ip.empty()) {
    const HString gw = node.mvt_gateway[0].mstr_ip;
    const HString src = node.mvt_ip[0].mstr_ip;
    if (usable_ip(gw)) GetDestMACByARP(src, gw, gate);
  }
  if (link.empty() || gate.empty()) return -1;

  // Only a changed pair is stored and logged, so repeated calls do not rewrite the same values.
  if (link != mstr_ice_local_mac || gate != mstr_ice_gateway_mac) {
    mstr_ice_local_mac = link;
    mstr_ice_gateway_mac = gate;
    m_reg_config.set(HString("snm_local_me"), mstr_ice_local_mac, true);
    m_reg_config.set(HString("snm_gate_me"), mstr_ice_gateway_mac, true);
    HFileLog::ins().log(HFileLog::ins().get(2, kModule, 523)
                        << HString("get_mac_info ok, mstr_ice_local_mac ") << mstr_ice_local_mac
                        << HString(", mstr_ice_gateway_mac ") << mstr_ice_gateway_mac);
  }
  return 0;
}

// Returns true when the machine no longer appears to sit behind the learned gateway. The status
// tells why: 2 for an unusable gateway address, 1 for a gateway whose hardware address could not
// be obtained, otherwise 0. i_status may be null.
bool HSuperNetoutMgr::check_gate_mac(int* i_status) {
  int local_status = 0;
  int& status = i_status ? *i_status : local_status;
  status = 0;

  HString link = HSysInfoMgr::ins().get_link_mac();
  // With no link address at the moment, the one learned online still identifies the adapter.
  if (link.empty()) link = mstr_ice_local_mac;
  HString gate;
  HNetworkUtil::HNetwrokAdapterNode node;
  // Without a matching adapter there is nothing to compare, which counts as no change.
  if (HNetworkUtil::get_match_nic(link, node) != 0) return false;

  if (!node.mvt_gateway.empty() && !node.mvt_ip.empty()) {
    const HString gw = node.mvt_gateway[0].mstr_ip;
    if (!usable_ip(gw)) {
      status = 2;
      return true;
    }
    const HString src = node.mvt_ip[0].mstr_ip;
    int ret = GetDestMACByARP(src, gw, gate);
    if (gate.empty()) status = 1;
    if (ret != 0) {
      HFileLog::ins().log(HFileLog::ins().get(2, kModule, 581)
                          << HString("GetDestMACByARP ret ") << HString(ret, 10)
                          << HString(", str_src_ip ") << src << HString(",str_gw_ip ") << gw
                          << HString(", i_status ") << HString(status, 10));
    }
    // A failed lookup leaves gate empty, so it differs from any learned address and returns true
    // with status 1. If nothing was learned either, both are empty and the result is false.
    if (gate != mstr_ice_gateway_mac) {
      HFileLog::ins().log(HFileLog::ins().get(2, kModule, 587)
                          << HString("gate change from old ") << mstr_ice_gateway_mac
                          << HString(" to new ") << gate << HString(", str_gw_ip ") << gw
                          << HString(", i_status ") << HString(status, 10));
      return true;
    }
    return false;
  }

  if (node.mvt_gateway.empty()) {
    // A gateway can be missing for a moment while the adapter reconfigures.
    for (int k = 0; k < 3 && node.mvt_gateway.empty(); ++k) {
      // Waits at most three seconds in all and stops as soon as a gateway shows up.
      HEnvironment::Sleep(1000);
      HNetworkUtil::get_match_nic(link, node);
    }
    // Still no gateway but a usable address counts as a change, with status left at 0.
    if (node.mvt_gateway.empty() && !node.mvt_ip.empty() && usable_ip(node.mvt_ip[0].mstr_ip)) {
      HFileLog::ins().log(HFileLog::ins().get(2, kModule, 603)
                          << HString("gate change from old ") << mstr_ice_gateway_mac
                          << HString(" to new ") << gate);
      return true;
    }
    // Also reached when the gateway came back during the wait; its hardware address is not
    // compared in this call.
    return false;
  }
  return false;  // a gateway but no address
}
