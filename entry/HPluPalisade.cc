#include "entry/HPluPalisade.h"

#include <cstddef>
#include <new>

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HDataCenter.h"
#include "platform/HEnvironment.h"
#include "platform/HFileLog.h"
#include "platform/HIEUtil.h"
#include "platform/HRegistry.h"
#include "policy/HPalGlobal.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr int kFunctionNumber = 0x8000;

// The name and the policy record are built into static storage and never destroyed:
// the plug-in's threads never end and may use them until the process is gone.
alignas(HString) unsigned char g_name_storage[sizeof(HString)];
alignas(HPalGlobal) unsigned char g_record_storage[sizeof(HPalGlobal)];

struct Statics {
  HString* name;
  HPalGlobal* record;
};

// Builds the name, then the record, exactly once, whichever is asked for first.
const Statics& statics() {
  // A function-local static is initialised once even when threads race for it, and callers from
  // other source files get built objects whatever the order of static initialisation.
  static const Statics s = [] {
    Statics built;
    built.name = new (g_name_storage) HString("Palisade");
    built.record = new (g_record_storage) HPalGlobal();
    return built;
  }();
  return s;
}

// Builds both during static initialisation, when the library is loaded.
struct StaticsInit {
  StaticsInit() { statics(); }
} g_statics_init;

void log_line(int line, const HString& text) {
  HString msg = HFileLog::ins().get(2, "HPluPalisade", line);
  msg << text;
  HFileLog::ins().log(msg);
}

// Takes the same m_mutex that the monitor holds around its own report(nullptr), so the two never
// run the audit manager's report at once.
int flush_reports() {
  HPalGlobal* rec = HPalGlobal::ins();
  rec->m_mutex.lock();
  rec->m_audit_mgr.report(nullptr);
  rec->m_mutex.unlock();
  return 0;
}

}  // namespace

HPalGlobal* HPalGlobal::ins() { return statics().record; }

HString& g_plugin_name = *statics().name;
std::atomic<bool> g_monitor_started{false};

int load_policy() {
  HDCPolicyNode node;
  HDataCenter::GetPolicy()->get_all_config(node);
  for (const HDCPolicyItem& item : node.mvt_policy) {
    for (std::size_t j = 0; j < item.mvt_function.size(); ++j) {
      if (item.mvt_function[j] != kFunctionNumber) continue;
      if (j >= item.mvt_type.size()) continue;
      const int type = item.mvt_type[j];
      if (type != 3 && type != 4) continue;
      auto found = item.m_setting.find(kFunctionNumber);
      if (found == item.m_setting.end()) continue;

      HString text = found->second;
      log_line(__LINE__, HString("cmd ") + text);
      // A keyword stands for a whole text. What each one means is written once, beside the
      // parser (policy/HPolicyText.h), where the agent's configuration check reads it too:
      // the check and the plug-in cannot come to disagree on a keyword, whichever of them
      // is changed next.
      if (const HString meant = policy_keyword_text(text); !meant.empty()) {
        text = meant;
        log_line(__LINE__, HString("cmd ") + text);
      }

      const int code = HPalGlobal::ins()->set_policy(text, item.mstr_pid);
      log_line(__LINE__, HString("set_policy return: ") + HString(code, 10));
      if (code == 0) {
        if (!g_monitor_started.exchange(true)) {
          HIEUtil::ThreadControl tc = HSuperNetoutMgr::ins()->start(0);
          tc.detach();
        }
        return 0;
      }
    }
  }
  return 0;
}

extern "C" {

PAL_EXPORT int PAL_API vtplInit(HChar* buf1, HChar* buf2, int /*reserved*/) {
  const HString::view_type units = g_plugin_name.units();
  for (HChar* buf : {buf1, buf2}) {
    if (buf == nullptr) continue;
    for (std::size_t i = 0; i < units.size(); ++i) buf[i] = units[i];
    buf[units.size()] = HChar(0);
  }
  HPalGlobal::ins()->m_audit_mgr.init(HString("HostSecurity"), HString("UnauthAccess"),
                                      HString(audit_archive_path('\\')), kAuditArchiveVersion, 500);
  load_policy();
  return 0;
}

PAL_EXPORT int PAL_API vtplInit2() { return flush_reports(); }

PAL_EXPORT int PAL_API vtplHeartbeat() { return flush_reports(); }

PAL_EXPORT int PAL_API vtplSetConfig(int, int, int, int, int) {
  load_policy();
  return 0;
}

PAL_EXPORT int PAL_API vtplUninstall(int flag) {
  // Only the low byte counts: 0x100 goes on to the removal, 0x101 returns here.
  if ((flag & 0xFF) != 0) return 0;
  HRegEdit reg;
  if (!reg.OpenDir(HString("SOFTWARE\\PavonixAppSys\\CorvaneAgent"), false, HKEY_LOCAL_MACHINE,
                   0x2001F)) {
    return 0;
  }
  HString value;
  if (!reg.GetStr(HString("snm_findnc"), value)) {
    // An unreadable store may still hold the marker: say so rather than pass in silence.
    if (reg.StoreFailed())
      HFileLog::ins().log(HFileLog::ins().get(1, "HPluPalisade", __LINE__)
                          << HString("snm_findnc cannot be read for uninstall (registry store failed)"));
    return 0;
  }
  // A failed delete without a store failure is not treated as an error and falls through to the
  // log line.
  if (!reg.DeleteValue(HString("snm_findnc")) && reg.StoreFailed()) {
    HFileLog::ins().log(HFileLog::ins().get(1, "HPluPalisade", __LINE__)
                        << HString("snm_findnc cannot be deleted for uninstall (registry store failed)"));
    return 0;
  }
  log_line(__LINE__, HString("Find snm_findnc, delete it for uninstall.... "));
  // A running adapter block polls the marker about every two seconds, so this wait gives it time
  // to notice the removal and start enabling the adapters.
  HEnvironment::Sleep(5000);
  return 0;
}

}  // extern "C"

#ifdef _WIN32
// Everything is set up by static construction and vtplInit.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
