// The host's data-center library: every call forwards to the installed Host, with texts
// converted between HString and UTF-8.
#include "HDataCenter.h"

#include "HFileLog.h"
#include "runtime/os/host.h"

namespace {
std::string u8(const HString& s) { return s.get_str(); }
}  // namespace

// ---------------------------------------------------------------- policy store

int HDCPolicy::get_all_config(HDCPolicyNode& node) {
  // Emptied before the Host is asked, so after a non-zero return the node holds no policy rather
  // than the previous one.
  node.mvt_policy.clear();
  std::vector<pal::PolicyEntry> entries;
  const int rc = pal::host().policies(entries);
  if (rc != 0) return rc;
  for (const pal::PolicyEntry& e : entries) {
    HDCPolicyItem item;
    item.mstr_pid = HString(e.pid);
    item.mvt_function = e.functions;
    item.mvt_type = e.types;
    // Settings are keyed by function; were one listed twice, the later text would replace the
    // earlier.
    for (const auto& [fn, text] : e.settings) item.m_setting[fn] = HString(text);
    node.mvt_policy.push_back(std::move(item));
  }
  return 0;
}

HString HDCPolicy::get_alarm_msg_by_pid(const HString& pid) {
  return HString(pal::host().alarm_msg(u8(pid)));
}

// Made on the first call, which the language guards against threads racing, and never deleted, so
// the pointer stays good until the process exits.
HDCPolicy* HDataCenter::GetPolicy() {
  static HDCPolicy* policy = new HDCPolicy();
  return policy;
}

HDCBase* HDataCenter::GetBase() {
  // One record per calling thread, refreshed on each call: no thread sees another's write.
  thread_local HDCBase base;
  // The caller gets a pointer into its own thread's record: the next call on that thread
  // overwrites the title, and the record goes when the thread ends. Copy the title to keep it
  // longer or to hand it to another thread.
  base.mstr_agent_title = HString(pal::host().agent_title());
  return &base;
}

// ---------------------------------------------------------------- alarms

int HDataCenter::pop_alarm_message(const HString& message, const HString& title,
                                   const std::map<HString, HString>& params, const HString& kind) {
  (void)params;
  // The params do not reach the Host, so placeholders in the message are not filled in here. The 0
  // says only that the call was made.
  pal::host().pop_alarm_message(u8(message), u8(title), u8(kind));
  return 0;
}

// This call and the three after it pass on just the kind, which is what ties them to a pop-up, and
// return 0 whatever the Host makes of it.
int HDataCenter::pmm_set_repop(const HString& kind) {
  pal::host().pmm_set_repop(u8(kind));
  return 0;
}

int HDataCenter::pmm_cancel_repop(const HString& kind) {
  pal::host().pmm_cancel_repop(u8(kind));
  return 0;
}

int HDataCenter::pmm_set_cannot_close(const HString& kind) {
  pal::host().pmm_set_cannot_close(u8(kind));
  return 0;
}

int HDataCenter::pmm_set_can_close(const HString& kind) {
  pal::host().pmm_set_can_close(u8(kind));
  return 0;
}

int HDataCenter::pop_msg(const HString& message, const std::map<HString, HString>& params,
                         const HString& kind) {
  (void)params;
  // Unlike pop_alarm_message there is no title to pass; params is dropped here as well.
  pal::host().pop_msg(u8(message), u8(kind));
  return 0;
}

// ---------------------------------------------------------------- reporting

int HDataCenter::report_void_to_core(const HString& plug_name, const HString& cata_name,
                                     void* report, int reserved, int& status) {
  if (!report) return -1;  // nothing to hand over; status keeps the caller's value
  // The void pointer carries no type, so the cast cannot be checked: the caller must pass the
  // address of a vector of exactly this record type. The vector stays the caller's, and an empty
  // one is still handed to the Host.
  const auto* records = static_cast<const std::vector<UnauthorizedAccessReport_Local>*>(report);
  return pal::host().report_to_core(u8(plug_name), u8(cata_name), *records, reserved, status);
}

// ---------------------------------------------------------------- network control, online

HGlobalDllComm& HGlobalDllComm::ins() {
  static HGlobalDllComm* comm = new HGlobalDllComm();
  return *comm;
}

// The Host's own result goes back to the caller here, unlike the pop-up calls, so a refusal can be
// seen.
int HGlobalDllComm::msg_network_control(int value, int mode, const HString& text) {
  return pal::host().network_control(value, mode, u8(text));
}

HEventCenter& HEventCenter::ins() {
  // Never destroyed: threads that never end read the flag until the process exits.
  static HEventCenter* center = new HEventCenter();
  return *center;
}

// ---------------------------------------------------------------- identity

HUserConfigMgr& HUserConfigMgr::instance() {
  static HUserConfigMgr* mgr = new HUserConfigMgr();
  return *mgr;
}

// Fills in the user name alone and returns 0 even when the Host has an empty one, so callers must
// look at the text and not at the result.
int HUserConfigMgr::get_config(HUserConfig& config) {
  config.mstr_user_name = HString(pal::host().user_name());
  return 0;
}

HCustConfigMgr& HCustConfigMgr::instance() {
  static HCustConfigMgr* mgr = new HCustConfigMgr();
  return *mgr;
}

// Asks the Host on each call, so a changed server address shows at the next one; nothing is kept
// in the singleton.
int HCustConfigMgr::GetConfig(HCustConfigInfo& info) {
  info.mstr_agent_srv = HString(pal::host().agent_server());
  return 0;
}

// ---------------------------------------------------------------- incident record

bool UnauthorizedAccessReport_Local::operator==(const UnauthorizedAccessReport_Local& o) const {
  // Compares the same eight fields that log, arc_write and arc_read handle, so a new field has to
  // be added in all four. The time counts: the same incident seen at two different times makes two
  // unequal records. The archive pointer mp_arc is left out, as it is not part of the incident.
  return mstr_pid == o.mstr_pid && mstr_user == o.mstr_user && mi_function == o.mi_function &&
         mi_time == o.mi_time && mb_flag == o.mb_flag && mstr_evidence == o.mstr_evidence &&
         mi_offline == o.mi_offline && mi_level == o.mi_level;
}

void UnauthorizedAccessReport_Local::log() const {
  HString line = HFileLog::ins().get(2, "UnauthorizedAccessReport_Local", __LINE__);
  line << HString("mstr_pid ") << mstr_pid << HString(" mstr_user ") << mstr_user
       << HString(" mi_function ") << HString(mi_function, 10) << HString(" mi_time ")
       << HString(mi_time, 10) << HString(" mb_flag ") << HString(mb_flag)
       << HString(" mstr_evidence ") << mstr_evidence << HString(" mi_offline ")
       << HString(mi_offline, 10) << HString(" mi_level ") << HString(mi_level, 10);
  HFileLog::ins().log(line);
}

// The fields go out with no names or tags from here, so their order is the format: arc_read must
// take them in the same order and with the same types. Moving or inserting one makes images
// written earlier unreadable. mp_arc has to be set beforehand; without it nothing is written and
// the result is -1.
int UnauthorizedAccessReport_Local::arc_write() {
  if (!mp_arc) return -1;
  mp_arc->write_basic(mstr_pid);
  mp_arc->write_basic(mstr_user);
  mp_arc->write_basic(mi_function);
  mp_arc->write_basic(mi_time);
  mp_arc->write_basic(mb_flag);
  mp_arc->write_basic(mstr_evidence);
  mp_arc->write_basic(mi_offline);
  mp_arc->write_basic(mi_level);
  return 0;
}

// Fills the record in place, so a failure leaves it half read: if mi_time fails, mstr_pid,
// mstr_user and mi_function are already new while mb_flag and those after it keep their old
// values. Use the record only when the result is 0.
int UnauthorizedAccessReport_Local::arc_read() {
  if (!mp_arc) return -1;
  // Each read stops the rest once one fails, so a damaged image gives a non-zero result.
  int rc = mp_arc->read_basic(mstr_pid);
  if (rc == 0) rc = mp_arc->read_basic(mstr_user);
  if (rc == 0) rc = mp_arc->read_basic(mi_function);
  if (rc == 0) rc = mp_arc->read_basic(mi_time);
  if (rc == 0) rc = mp_arc->read_basic(mb_flag);
  if (rc == 0) rc = mp_arc->read_basic(mstr_evidence);
  if (rc == 0) rc = mp_arc->read_basic(mi_offline);
  if (rc == 0) rc = mp_arc->read_basic(mi_level);
  return rc;
}
