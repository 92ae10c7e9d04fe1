// The process-wide policy record and its parser.
#pragma once

#include <atomic>
#include <vector>

#include "audit/HAuditReportMgr.h"
#include "policy/HPolicyText.h"
#include "platform/HDataCenter.h"
#include "platform/HIEUtil.h"
#include "platform/HString.h"

class HPalGlobal {
 public:
  static HPalGlobal* ins();

  HPalGlobal();
  ~HPalGlobal();
  HPalGlobal(const HPalGlobal&) = delete;
  HPalGlobal& operator=(const HPalGlobal&) = delete;

  // Parses the policy text; 0 when accepted, -1 to -8 otherwise (no -6).
  int set_policy(const HString& text, const HString& policy_id);
  // One line describing the record; takes no lock.
  HString to_str();
  // A copy of pid, taken under m_mutex.
  HString get_pid();

  // Single values read by the monitor side without the lock: word-sized atomics.
  std::atomic<bool> mb_enable{false};
  HString pid;
  int mi_net_type = 0;  // bits: 1 internet, 2 othernet, 4 define, 8 special (read under m_mutex)
  std::atomic<int> mi_block_type{0};  // 1 card, 2 ip, 3 no
  std::atomic<int> mi_audit_type{0};  // 1 yes_later, 2 yes_try, 3 no
  std::atomic<int> mi_pop_type{0};    // 1 once, 2 repeat, 3 always
  std::vector<HString> mvt_define_url;
  std::vector<HString> mvt_special_ip;
  std::vector<HString> mvt_default_host;
  HIEUtil::RecMutex m_mutex;
  HAuditReportMgr<UnauthorizedAccessReport_Local> m_audit_mgr;
};

// Joins the items, each followed by sep, then cuts the last sep.
HString join_by_sep(const std::vector<HString>& items, const HString& sep);
