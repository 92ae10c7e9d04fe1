// The host's data-center library: policy store, alarms, network control, delivery to the
// core, the online flag, identity records, and the incident record.
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "HArchive.h"
#include "HString.h"

// One policy entry of the host's store.
struct HDCPolicyItem {
  HString mstr_pid;
  std::vector<int> mvt_function;   // function numbers
  std::vector<int> mvt_type;       // type codes, parallel to mvt_function
  std::map<int, HString> m_setting;  // function number -> setting text
};

class HDCPolicyNode {
 public:
  std::vector<HDCPolicyItem> mvt_policy;
};

class HDCPolicy {
 public:
  // Fills node with all policy entries of the agent; 0 on success.
  int get_all_config(HDCPolicyNode& node);
  // The alarm text of a policy; empty when the host has none.
  HString get_alarm_msg_by_pid(const HString& pid);
};

class HDCBase {
 public:
  HString mstr_agent_title;
};

class HDataCenter {
 public:
  static HDCPolicy* GetPolicy();
  static HDCBase* GetBase();

  static int pop_alarm_message(const HString& message, const HString& title,
                               const std::map<HString, HString>& params, const HString& kind);
  static int pmm_set_repop(const HString& kind);
  static int pmm_cancel_repop(const HString& kind);
  static int pmm_set_cannot_close(const HString& kind);
  static int pmm_set_can_close(const HString& kind);
  static int pop_msg(const HString& message, const std::map<HString, HString>& params,
                     const HString& kind);

  // Hands a report (a std::vector<UnauthorizedAccessReport_Local>*) to the core, which
  // copies what it keeps. status is 0 when the core took it.
  static int report_void_to_core(const HString& plug_name, const HString& cata_name,
                                 void* report, int reserved, int& status);
};

class HGlobalDllComm {
 public:
  static HGlobalDllComm& ins();
  // 28800: drop all IP traffic of the machine; 0: let it through again.
  int msg_network_control(int value, int mode, const HString& text);
};

class HEventCenter {
 public:
  static HEventCenter& ins();
  // True while the agent is connected to its management server; read without a lock.
  std::atomic<bool> mb_online{false};
};

class HUserConfig {
 public:
  HString mstr_user_name;
};
class HUserConfigMgr {
 public:
  static HUserConfigMgr& instance();
  int get_config(HUserConfig& config);
};

class HCustConfigInfo {
 public:
  HString mstr_agent_srv;
};
class HCustConfigMgr {
 public:
  static HCustConfigMgr& instance();
  int GetConfig(HCustConfigInfo& info);
};

// The incident record of an unauthorized-access event.
class UnauthorizedAccessReport_Local : public HArchiveNode {
 public:
  UnauthorizedAccessReport_Local() = default;
  UnauthorizedAccessReport_Local(const UnauthorizedAccessReport_Local&) = default;
  UnauthorizedAccessReport_Local& operator=(const UnauthorizedAccessReport_Local&) = default;
  ~UnauthorizedAccessReport_Local() = default;

  bool operator==(const UnauthorizedAccessReport_Local& other) const;
  bool operator!=(const UnauthorizedAccessReport_Local& other) const { return !(*this == other); }
  // Writes the record's fields to the shared log, one line.
  void log() const;
  int arc_write() override;
  int arc_read() override;

  HString mstr_pid;
  HString mstr_user;       // kept for the host; the plug-in leaves it empty
  int mi_function = 0;
  int mi_time = 0;
  bool mb_flag = false;
  HString mstr_evidence;
  int mi_offline = 0;
  int mi_level = 0;        // kept for the host; the plug-in leaves it 0
};
