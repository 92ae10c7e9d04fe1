// The monitor thread: start-up, the waits for a policy and a gateway, and the alternation
// of online periods (gateway refresh) and offline periods (detection cycles).
#include "monitor/HSuperNetoutMgr.h"
#include "platform/HDataCenter.h"
#include "platform/HEnvironment.h"
#include "platform/HWinApi.h"
#include "policy/HPalGlobal.h"
#include "probes/HTestCanPing.h"
#include "probes/HTestNetCommBytes.h"
#include "probes/HTestOurJboss.h"

namespace {
// Runs the thread as a chain of polling loops that never returns. Stored addresses and the block
// marker are loaded first, a block still marked is restored before the probe threads start, and
// only then does the thread wait for the policy and a gateway address. After that the online flag
// picks the work: refresh the gateway address, or run detection cycles that switch the byte-count
// probe on or off.
const char* const kModule = "HSuperNetoutMgr";

bool host_online() { return HEventCenter::ins().mb_online.load(); }
}  // namespace

int HSuperNetoutMgr::init() {
  mb_ip_data_open = true;
  mb_first_control = true;
  mb_drop_refused = false;
  reset_nic_tool_spells();
  mb_nic_blocking = false;
  mb_stop = false;

  m_reg_config.mb_local_machine = true;
  m_reg_config.mstr_key_path = HString("SOFTWARE\\PavonixAppSys\\CorvaneAgent");
  m_reg_config.get(HString("snm_local_me"), mstr_ice_local_mac, true);
  m_reg_config.get(HString("snm_gate_me"), mstr_ice_gateway_mac, true);
  mb_marker_unknown = m_reg_config.get(HString("snm_findnc"), mstr_net_out_time, false) ==
                      HRegConfigMgr::kStoreError;

  HFileLog::ins().log(HFileLog::ins().get(2, kModule, 821)
                      << HString("init, mstr_ice_local_mac ") << mstr_ice_local_mac
                      << HString(", mstr_ice_gateway_mac ") << mstr_ice_gateway_mac
                      << HString(", mstr_net_out_time ") << mstr_net_out_time);
  return 0;
}

// Parks the thread for good, so nothing after a call to it runs; the number passed in shows in the
// log which check stopped it.
void HSuperNetoutMgr::stop_at(int line) {
  HFileLog::ins().log(HFileLog::ins().get(2, kModule, line) << HString("HSuperNetoutMgr stop"));
  for (;;) HEnvironment::Sleep(10000);
}

void HSuperNetoutMgr::run() {
  HFileLog::ins().log(HFileLog::ins().get(2, kModule, 623) << HString("HSuperNetoutMgr start"));
  init();

  // Whether a block was in force is the marker's to say: an unreadable store is asked
  // again, never taken for "no block".
  if (mb_marker_unknown) {
    HFileLog::ins().log(HFileLog::ins().get(1, kModule, 641)
                        << HString("snm_findnc cannot be read (registry store failed), waiting "
                                   "for the registry"));
    while (mb_marker_unknown) {
      HEnvironment::Sleep(2000);
      // Without dropping the in-memory copy, the next get might not go back to the registry.
      m_reg_config.del_mem(HString("snm_findnc"));
      mb_marker_unknown = m_reg_config.get(HString("snm_findnc"), mstr_net_out_time, false) ==
                          HRegConfigMgr::kStoreError;
    }
  }

  // A block that was in force at the last stop; the adapter block never returns from here.
  if (mstr_net_out_time.not_empty()) enforce_net_out();

  HTestOurJboss::ins()->start(0).detach();
  HTestCanPing::ins()->start(0).detach();

  while (!HPalGlobal::ins()->mb_enable.load()) HEnvironment::Sleep(1000);

  // Skipped when init() loaded a stored gateway address, so a machine that starts offline can go
  // straight to detection.
  while (mstr_ice_gateway_mac.empty()) {
    if (host_online() && get_mac_info() == 0) break;
    HEnvironment::Sleep(2000);
  }
  if (mb_stop) stop_at(660);
  HFileLog::ins().log(HFileLog::ins().get(2, kModule, 664)
                      << HString("mstr_ice_gateway_mac ready"));

  for (;;) {
    if (mb_stop) stop_at(671);
    while (host_online()) {
      if (mb_stop) stop_at(680);
      get_mac_info();
      HEnvironment::Sleep(2000);
    }
    if (mb_stop) stop_at(694);
    HFileLog::ins().log(HFileLog::ins().get(2, kModule, 698) << HString("offline"));
    while (!host_online()) {
      if (mb_stop) stop_at(706);
      detection_cycle();
      HEnvironment::Sleep(2000);
    }
    HEnvironment::Sleep(2000);
  }
}

// Checks the gateway up to i_igc_total times, two seconds apart, and ends at the first check that
// reports no change.
void HSuperNetoutMgr::detection_cycle() {
  int i_igc_total = 3;
  bool changed = false;
  int status = 0;
  bool sampled = false;
  DWORD first_in = 0;
  bool settled = false;

  for (int i = 0; i < i_igc_total; ++i) {
    // Cleared on each pass so that an earlier pass's status cannot be taken for this one's.
    status = 0;
    changed = check_gate_mac(&status);
    if (mb_stop) stop_at(730);
    if (!changed) break;
    if (status == 1 && !settled) {
      // The gateway cannot be resolved: watch whether IP data still arrives.
      MIB_IPSTATS stats{};
      DWORD ret = GetIpStatistics(&stats);
      HFileLog::ins().log(HFileLog::ins().get(2, kModule, 746)
                          << HString("GetIpStatistics ret  ") << HString(static_cast<unsigned>(ret))
                          << HString(", dwInReceives ")
                          << HString(static_cast<unsigned>(stats.dwInReceives)));
      if (ret == 0) {
        if (!sampled) {
          sampled = true;
          first_in = stats.dwInReceives;
        } else {
          // Compared with the first sample, not the previous one. A still counter stretches the
          // cycle to 20 checks, which leaves time for data to appear.
          if (stats.dwInReceives == first_in) {
            i_igc_total = 20;
          } else {
            // Data arrived, so one more check decides: movement seen at i = 5 sets the total to 7,
            // and i = 6 is the last pass.
            i_igc_total = i + 2;
            settled = true;
          }
          HFileLog::ins().log(HFileLog::ins().get(2, kModule, 771)
                              << HString("i_igc_total ") << HString(i_igc_total, 10));
        }
      }
    }
    HEnvironment::Sleep(2000);
  }
  // True only if every check in the cycle reported a change.
  HTestNetCommBytes::ins()->set_active(changed);
}
