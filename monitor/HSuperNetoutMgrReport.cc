// Filing an incident: build the record, drop a repeat of the last one, log it and hand it
// to the audit report manager.
#include <vector>

#include "audit/HStringEx.h"
#include "monitor/HSuperNetoutMgr.h"
#include "platform/HDataCenter.h"
#include "policy/HPalGlobal.h"

void HSuperNetoutMgr::report_net_out(const HString& evidence) {
  HPalGlobal* policy = HPalGlobal::ins();
  // The repeat test and the update must be one step for concurrent enforcers; m_mutex is
  // the lock the hand-over needs anyway, and it comes before the manager's own lock.
  HIEUtil::RecMutexLock lock(policy->m_mutex);

  UnauthorizedAccessReport_Local record;
  record.mstr_pid = policy->get_pid();
  record.mi_function = 0x8000;
  record.mi_time = 0;
  record.mi_offline = HEventCenter::ins().mb_online.load() ? 0 : 1;
  record.mb_flag = true;
  record.mstr_evidence = evidence;

  if (record == m_last_report) return;
  m_last_report = record;

  std::vector<UnauthorizedAccessReport_Local> report(1, record);
  log_vector(HString("UnauthorizedAccessReport_Local::report Internet"), report);
  policy->m_audit_mgr.report(&report);
}
