// Enforcement: dropping IP data through the host, or disabling every adapter through the
// device tool until an administrator checks in; and the release of the IP-data block.
#include <vector>

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HDataCenter.h"
#include "platform/HEnvironment.h"
#include "platform/HProcess.h"
#include "platform/HUtil.h"
#include "platform/HWinApi.h"
#include "policy/HPalGlobal.h"

namespace {
const char* const kModule = "HSuperNetoutMgr";
const HString kMarker("snm_findnc");

enum BlockType { kBlockCard = 1, kBlockIp = 2, kBlockNo = 3 };
enum AuditType { kAuditYesLater = 1, kAuditYesTry = 2, kAuditNo = 3 };

// The tool is named without a folder and taken from the executable's folder only; the
// line is fixed, so nothing from outside reaches it.
HProcess::HProcessParam nic_tool_param(const char* cmd_line) {
  HProcess::HProcessParam param;
  param.mstr_cmd_line = HString(cmd_line);
  param.mstr_work_dir = HEnvironment::GetMyExeFullFilePath(false);
  param.mi_no_wait = 0;
  param.mi_show_window = 0;
  return param;
}
}  // namespace

int disable_all_nic() {
  HProcess::HProcessParam param = nic_tool_param("Torvane.exe disable \"class=net\"");
  HProcess::NewProcess(param);
  return 0;
}

int enable_all_nic() {
  HProcess::HProcessParam param = nic_tool_param("Torvane.exe enable \"class=net\"");
  HProcess::NewProcess(param);
  HFileLog::ins().log(HFileLog::ins().get(2, kModule, 82) << param.log_str(true));
  return 0;
}

int HSuperNetoutMgr::control_ip_data(bool release) {
  // Held across the host call, so concurrent callers never send one transition twice.
  std::lock_guard<std::mutex> lock(m_control_mutex);
  if (release && mb_ip_data_open) return -1;
  const std::int64_t now = crt::time64();
  if (!mb_first_control && release == mb_ip_data_open) {
    const std::int64_t since = now - mt_last_control;
    // A clock set back (by minutes or days) re-bases the stamp, so that the hourly
    // re-assertion goes on from here instead of waiting for the old time to come back.
    if (since < 0) {
      mt_last_control = now;
      return -2;
    }
    if (since <= 3600) return -2;
  }
  const int value = release ? 0 : 28800;
  const int rc = HGlobalDllComm::ins().msg_network_control(value, 2, HString());
  if (rc != 0) {
    // Not taken: the state stays as it was, so that the next detection tries again.
    HFileLog::ins().log(HFileLog::ins().get(1, kModule, 298)
                        << HString("msg_network_control ") << HString(value, 10)
                        << HString(" refused by the host, ret ") << HString(rc, 10));
    return -3;
  }
  mt_last_control = now;
  mb_first_control = false;
  mb_ip_data_open = release;
  return 0;
}

void HSuperNetoutMgr::enforce_net_out() {
  HPalGlobal* policy = HPalGlobal::ins();
  const int block = policy->mi_block_type.load();

  if (block == kBlockNo) {
    HString evidence;
    snap_net_evidence(evidence);
    if (policy->mi_audit_type.load() != kAuditNo) report_net_out(evidence);
    return;
  }

  if (block == kBlockIp) {
    if (control_ip_data(false) != 0) return;
    log_both(315, HString("Find abnormal Network Connection, so Disable All IP data !!!!"));
    HString evidence;
    snap_net_evidence(evidence);
    if (policy->mi_audit_type.load() != kAuditNo) report_net_out(evidence);
    return;
  }

  // The adapter block: exactly one caller takes it; the others wait for good.
  if (mb_nic_blocking.exchange(true)) {
    while (mb_nic_blocking.load()) HEnvironment::Sleep(1000);
    return;
  }
  mb_stop = true;
  const bool marker_pending = !establish_marker();
  log_both(345, HString("Find abnormal Network Connection, so Disable All Network !!!!"));
  HString evidence;
  snap_net_evidence(evidence);
  if (policy->mi_audit_type.load() == kAuditYesTry) report_net_out(evidence);
  hold_nic_block(evidence, marker_pending);
}

bool HSuperNetoutMgr::establish_marker() {
  // The registry's value now, not the copy read when the thread started: a marker
  // deleted since then must be written again, or the block would end at its first poll.
  m_reg_config.del_mem(kMarker);
  HString value;
  const int rc = m_reg_config.get(kMarker, value, false);
  if (rc == 0 && value.not_empty()) {
    mstr_net_out_time = value;  // a resumed block keeps the time it first began
    return true;
  }
  if (rc == HRegConfigMgr::kStoreError) {
    HFileLog::ins().log(HFileLog::ins().get(1, kModule, 347)
                        << HString("snm_findnc cannot be read (registry store failed), the block "
                                   "is held and the marker tried again at the next poll"));
    return false;
  }
  const HString now = HTimeHelper::get_now();
  if (m_reg_config.set(kMarker, now, false) != 0) {
    HFileLog::ins().log(HFileLog::ins().get(1, kModule, 349)
                        << HString("snm_findnc cannot be written (registry store failed), will "
                                   "try again at the next poll"));
    return false;
  }
  mstr_net_out_time = now;
  return true;
}

void HSuperNetoutMgr::hold_nic_block(const HString& evidence, bool marker_pending) {
  HPalGlobal* policy = HPalGlobal::ins();
  bool read_failed = false;  // logged once for each run of failed reads
  for (;;) {
    disable_all_nic();
    if (policy->mi_audit_type.load() == kAuditYesLater) report_net_out(evidence);
    HEnvironment::Sleep(2000);
    if (marker_pending) {
      // No marker of ours yet: nothing an administrator could have removed.
      marker_pending = !establish_marker();
      continue;
    }
    // The administrator checks in by removing the marker; read the registry afresh.
    m_reg_config.del_mem(kMarker);
    HString value;
    if (m_reg_config.get(kMarker, value, false) == HRegConfigMgr::kStoreError) {
      // An unreadable store is no check-in: the block stays.
      if (!read_failed)
        HFileLog::ins().log(HFileLog::ins().get(1, kModule, 366)
                            << HString("snm_findnc cannot be read (registry store failed), the "
                                       "block stays"));
      read_failed = true;
      continue;
    }
    read_failed = false;
    if (value.empty()) break;
  }
  log_both(373, HString("Administrator check in, so enable all network now, will try 4 times to "
                        "insure it"));
  withdraw_alarm(false);
  enable_all_nic();
  for (int k = 0; k < 3; ++k) {
    HEnvironment::Sleep(5000);
    enable_all_nic();
  }
  {
    HIEUtil::RecMutexLock lock(policy->m_mutex);
    policy->m_audit_mgr.report(nullptr);
  }
  for (;;) HEnvironment::Sleep(10000);
}

void HSuperNetoutMgr::release_net_out() {
  if (HPalGlobal::ins()->mi_block_type.load() != kBlockIp) return;
  // A release the host refused leaves the drop in force: the alarm stays, and no
  // "restored" notice tells the user otherwise; the next pass tries again.
  if (control_ip_data(true) == -3) return;
  withdraw_alarm(true);
}
