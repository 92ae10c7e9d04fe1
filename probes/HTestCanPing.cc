#include "probes/HTestCanPing.h"

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HEnvironment.h"
#include "platform/HFileLog.h"
#include "platform/HNetworkUtil.h"
#include "policy/HPalGlobal.h"

HTestCanPing* HTestCanPing::ins() {
  static HTestCanPing* p = new HTestCanPing();
  return p;
}

void HTestCanPing::load_targets() {
  HPalGlobal* g = HPalGlobal::ins();
  // The hosts are copied under the lock, so run can ping them later without holding it.
  HIEUtil::RecMutexLock lock(g->m_mutex);
  mvt_target.clear();
  if (!g->mb_enable) return;
  // Either bit selects the same built-in hosts, added once even when both are set; a net type of 5
  // gives these followed by the policy's own list.
  if (g->mi_net_type & (1 | 2))
    mvt_target.insert(mvt_target.end(), g->mvt_default_host.begin(), g->mvt_default_host.end());
  if (g->mi_net_type & 4)
    mvt_target.insert(mvt_target.end(), g->mvt_define_url.begin(), g->mvt_define_url.end());
}

void HTestCanPing::run() {
  HFileLog& log = HFileLog::ins();
  log.log(log.get(2, "HTestCanPing", 56) << "HTestCanPing start");
  for (;;) {
    load_targets();
    bool answered = false;
    bool unsent = false;  // a target could not be pinged at all: the pass proves nothing
    for (const HString& target : mvt_target) {
      const int rc = HNetworkUtil::ping(target);
      if (rc == 0) {
        log.log(log.get(2, "HTestCanPing", 70) << "ping OK:" << target);
        HSuperNetoutMgr::ins()->pass_saw_outreach(HSuperNetoutMgr::kPassPing);
        answered = true;
        break;
      }
      if (rc == HNetworkUtil::kPingNotSent) {
        log.log(log.get(1, "HTestCanPing", 74) << "ping not sent (refused or lost on this machine):" << target);
        unsent = true;
      }
      HEnvironment::Sleep(1000);
    }
    if (!answered && !mvt_target.empty()) {
      if (unsent)
        log.log(log.get(1, "HTestCanPing", 80) << "ping pass incomplete, the block state is kept");
      else
        HSuperNetoutMgr::ins()->pass_saw_none(HSuperNetoutMgr::kPassPing);
    }
    HEnvironment::Sleep(4000);
  }
}
