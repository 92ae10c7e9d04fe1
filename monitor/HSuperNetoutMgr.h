// The outreach monitor: its thread, gateway tracking, enforcement, evidence and alarms,
// and the filing of incidents.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/HDataCenter.h"
#include "platform/HFileLog.h"
#include "platform/HIEUtil.h"
#include "platform/HRegistry.h"
#include "platform/HString.h"

class HSuperNetoutMgr : public HIEUtil::Thread {
 public:
  static HSuperNetoutMgr* ins();

  HSuperNetoutMgr();
  ~HSuperNetoutMgr() override;

  void run() override;
  int init();

  // Gateway identity tracking.
  int get_mac_info();
  bool check_gate_mac(int* i_status);

  // Enforcement.
  void enforce_net_out();
  void release_net_out();
  int control_ip_data(bool release);

  // What the probes' passes saw. A pass that saw outreach enforces; a pass that saw none
  // lifts the IP-data block only when no probe's last pass saw outreach, so that one
  // probe's silence never undoes another's detection. A pass that could not probe calls
  // neither and leaves its probe's last word as it was.
  enum PassProbe { kPassPing = 0, kPassServer = 1, kPassTraffic = 2, kPassProbes = 3 };
  void pass_saw_outreach(PassProbe probe);
  // may_release false: only forgets the probe's outreach (the traffic probe never releases).
  void pass_saw_none(PassProbe probe, bool may_release = true);
  bool pass_outreach(PassProbe probe) const { return mb_pass_outreach[probe].load(); }

  // Evidence, alarms and incidents.
  void snap_net_evidence(HString& evidence);
  void report_net_out(const HString& evidence);
  // Makes the alarm kinds closable and not re-popping and shows the restore notice:
  // gated, only once after each alarm; ungated, always.
  void withdraw_alarm(bool gated);

  std::atomic<bool> mb_stop{false};
  UnauthorizedAccessReport_Local m_last_report;  // under the policy record's m_mutex
  // The IP-data command state, under m_control_mutex (init sets it before any probe runs).
  bool mb_ip_data_open = true;
  bool mb_first_control = true;
  std::int64_t mt_last_control = 0;
  HRegConfigMgr m_reg_config;
  HString mstr_ice_local_mac;
  HString mstr_ice_gateway_mac;
  HString mstr_net_out_time;
  // The marker could not be read at init: whether a block was in force is not known yet.
  bool mb_marker_unknown = false;
  std::atomic<bool> mb_nic_blocking{false};

 private:
  // Logs "HSuperNetoutMgr stop" with the given line and idles for the rest of the process.
  [[noreturn]] void stop_at(int line);
  // One offline detection cycle of gateway checks; arms or disarms the traffic probe.
  void detection_cycle();
  // Holds the adapter block until the check-in; never returns. marker_pending: the marker
  // is not in the registry yet (its write is retried at every poll).
  [[noreturn]] void hold_nic_block(const HString& evidence, bool marker_pending);
  // Decides the block marker on the registry's value now: kept when present, written when
  // absent. false: the store failed (logged), so the marker is still to be made.
  bool establish_marker();

  // What one detection's request to drop IP data came to, decided with the command under
  // m_control_mutex. A spell of refusals runs from the first refused drop to a drop taken
  // or a pass without outreach; only its first detection is told.
  enum class DropOutcome {
    kTaken,               // sent and taken: the usual block
    kTakenAfterRefusals,  // taken, ending a spell that was already told
    kRefused,             // refused, the first of its spell: tell it
    kRefusedAgain,        // refused again in a spell already told
    kNotSent,             // a repeat within the hour: nothing sent
  };
  // was_open: no drop of ours was in force when the host refused it.
  DropOutcome drop_ip_data(bool& was_open);
  void end_refusal_spell();
  // control_ip_data's decision and command; m_control_mutex held.
  int control_ip_data_locked(bool release);

  std::mutex m_control_mutex;  // decides the IP-data command state
  bool mb_drop_refused = false;  // in a spell of refused drops (under m_control_mutex)
  // Each probe's last word; a release decides on them under m_pass_mutex, so that an
  // outreach recorded meanwhile is either seen or enforced after the release.
  std::atomic<bool> mb_pass_outreach[kPassProbes] = {};
  std::mutex m_pass_mutex;
};

// Writes one message to the shared log (with its head) and to the NetOut log.
void log_both(int line, const HString& msg);
// Writes msg behind "[time]" to the NetOut log and returns the same object.
HString& log_net_out(HString& msg);
// Run the device tool; both return 0. A run that fails to start or exits non-zero is a
// level-1 line once for each spell of failures, and a level-2 line when the tool works again.
int disable_all_nic();
int enable_all_nic();
// Forgets the device tool's spells of failures (the monitor's init).
void reset_nic_tool_spells();
// The ARP lookup of a gateway's hardware address: the table first, then a request.
int GetDestMACByARP(const HString& src_ip, const HString& gw_ip, HString& mac);

extern std::atomic<bool> gb_alarm_popped;
