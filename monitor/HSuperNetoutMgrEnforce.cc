// Enforcement: dropping IP data through the host, or disabling every adapter through the
// device tool until an administrator checks in; and the release of the IP-data block.
#include <atomic>
#include <cerrno>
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

// One operation of the device tool and its spell of failed runs. The block loop runs the
// tool every poll, so a tool that keeps failing is said when the spell begins and when it
// ends, not at every run.
struct NicTool {
  const char* cmd_line;
  const char* name;
  const char* consequence;  // what a failed run may leave behind
  int failed_line;
  int works_line;
  std::atomic<unsigned> failures{0};
};

NicTool g_disable_tool{"Torvane.exe disable \"class=net\"", "Torvane.exe disable",
                       "the network adapters may stay enabled, tried again at every poll", 76,
                       78};
NicTool g_enable_tool{"Torvane.exe enable \"class=net\"", "Torvane.exe enable",
                      "the network adapters may stay disabled", 86, 88};

HString run_failure(const HProcess::HProcessParam& param, int rc) {
  const int error = rc != 0 ? rc : param.mi_error;
  if (error == ETIMEDOUT) return HString("killed at its deadline");
  if (error != 0) return HString("could not be started, error ") << HString(error, 10);
  return HString("exit code ") << HString(param.mi_exit_code);
}

HProcess::HProcessParam run_nic_tool(NicTool& tool) {
  HProcess::HProcessParam param = nic_tool_param(tool.cmd_line);
  const int rc = HProcess::NewProcess(param);
  if (rc != 0 || param.mi_error != 0 || param.mi_exit_code != 0) {
    if (tool.failures.fetch_add(1) == 0)
      HFileLog::ins().log(HFileLog::ins().get(1, kModule, tool.failed_line)
                          << HString(tool.name) << HString(" failed (") << run_failure(param, rc)
                          << HString("), ") << HString(tool.consequence) << HString(": ")
                          << param.log_str(true));
    return param;
  }
  const unsigned failed = tool.failures.exchange(0);
  if (failed != 0)
    HFileLog::ins().log(HFileLog::ins().get(2, kModule, tool.works_line)
                        << HString(tool.name) << HString(" works again, after ")
                        << HString(failed) << HString(" failed run(s)"));
  return param;
}
}  // namespace

int disable_all_nic() {
  run_nic_tool(g_disable_tool);
  return 0;
}

int enable_all_nic() {
  const HProcess::HProcessParam param = run_nic_tool(g_enable_tool);
  HFileLog::ins().log(HFileLog::ins().get(2, kModule, 82) << param.log_str(true));
  return 0;
}

void reset_nic_tool_spells() {
  g_disable_tool.failures = 0;
  g_enable_tool.failures = 0;
}

int HSuperNetoutMgr::control_ip_data(bool release) {
  // Held across the host call, so concurrent callers never send one transition twice.
  std::lock_guard<std::mutex> lock(m_control_mutex);
  return control_ip_data_locked(release);
}

HSuperNetoutMgr::DropOutcome HSuperNetoutMgr::drop_ip_data(bool& was_open) {
  // The spell is decided with the command, so that of concurrent detections exactly one
  // tells a refusal and a drop taken meanwhile is never taken for a new spell.
  std::lock_guard<std::mutex> lock(m_control_mutex);
  was_open = mb_ip_data_open;
  const int rc = control_ip_data_locked(false);
  if (rc == -3) {
    if (mb_drop_refused) return DropOutcome::kRefusedAgain;
    mb_drop_refused = true;
    return DropOutcome::kRefused;
  }
  if (rc != 0) return DropOutcome::kNotSent;
  const bool after_refusals = mb_drop_refused;
  mb_drop_refused = false;
  return after_refusals ? DropOutcome::kTakenAfterRefusals : DropOutcome::kTaken;
}

void HSuperNetoutMgr::end_refusal_spell() {
  std::lock_guard<std::mutex> lock(m_control_mutex);
  mb_drop_refused = false;
}

int HSuperNetoutMgr::control_ip_data_locked(bool release) {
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

  // A detection that asks for no drop interrupts a spell of refused drops: a refusal after
  // it is told again.
  if (block != kBlockIp) end_refusal_spell();

  if (block == kBlockNo) {
    HString evidence;
    snap_net_evidence(evidence);
    if (policy->mi_audit_type.load() != kAuditNo) report_net_out(evidence);
    return;
  }

  if (block == kBlockIp) {
    bool was_open = true;
    const DropOutcome outcome = drop_ip_data(was_open);
    switch (outcome) {
      case DropOutcome::kNotSent:
      case DropOutcome::kRefusedAgain:
        return;
      case DropOutcome::kTakenAfterRefusals:
      case DropOutcome::kTaken:
        log_both(315, HString("Find abnormal Network Connection, so Disable All IP data !!!!"));
        // After refusals the detection was snapped, alarmed and reported when the spell began.
        if (outcome == DropOutcome::kTakenAfterRefusals) return;
        break;
      case DropOutcome::kRefused:
        // The machine is not protected: the detection is still told in full, once a spell.
        log_both(313, was_open ? HString("Find abnormal Network Connection, but the host refused "
                                         "to Disable All IP data, the network stays open !!!!")
                               : HString("Find abnormal Network Connection, but the host refused "
                                         "to renew the IP data block, which holds only as long "
                                         "as the host keeps the one taken before !!!!"));
        break;
    }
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
  // A pass without outreach ends a spell of refused drops, as it withdraws the alarm.
  end_refusal_spell();
  if (HPalGlobal::ins()->mi_block_type.load() != kBlockIp) return;
  // A release the host refused leaves the drop in force: the alarm stays, and no
  // "restored" notice tells the user otherwise; the next pass tries again.
  if (control_ip_data(true) == -3) return;
  withdraw_alarm(true);
}
