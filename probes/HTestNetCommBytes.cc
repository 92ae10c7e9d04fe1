#include "probes/HTestNetCommBytes.h"

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HEnvironment.h"
#include "platform/HFileLog.h"
#include "platform/HWinApi.h"

namespace {

// One sample; on failure logs the result and the thread's last error with the given line.
bool sample(DWORD& in_receives, int fail_line) {
  MIB_IPSTATS stats{};
  DWORD ret = GetIpStatistics(&stats);
  if (ret != 0) {
    DWORD err = GetLastError();  // before anything else can overwrite it
    HFileLog& log = HFileLog::ins();
    log.log(log.get(1, "HTestNetCommBytes", fail_line)
            << "GetIpStatistics fail, ret " << HString(static_cast<unsigned>(ret)) << ", err "
            << HString(static_cast<unsigned>(err)));
    return false;
  }
  in_receives = stats.dwInReceives;
  return true;
}

}  // namespace

HTestNetCommBytes* HTestNetCommBytes::ins() {
  static HTestNetCommBytes* p = new HTestNetCommBytes();
  return p;
}

int HTestNetCommBytes::set_active(bool on) {
  mb_active = on;
  // Disarmed, the probe sees nothing: its last word no longer holds a block.
  if (!on) HSuperNetoutMgr::ins()->pass_saw_none(HSuperNetoutMgr::kPassTraffic, false);
  if (on && !mb_started) {
    mb_started = true;
    start(0).detach();
  }
  return 0;
}

void HTestNetCommBytes::run() {
  HFileLog& log = HFileLog::ins();
  log.log(log.get(2, "HTestNetCommBytes", 51) << "HTestNetCommBytes run start");
  for (;;) {
    DWORD baseline = 0;
    if (mb_active && sample(baseline, 94)) {
      log.log(log.get(2, "HTestNetCommBytes", 64)
              << "GetIpStatistics first, dwInReceives " << HString(static_cast<unsigned>(baseline)));
      while (mb_active) {
        DWORD now = 0;
        // Any difference counts, a wrapped counter included; the second look at the
        // flag keeps a sample taken across a disarm from reporting.
        if (sample(now, 85) && mb_active) {
          if (now != baseline) {
            log.log(log.get(2, "HTestNetCommBytes", 75)
                    << "GetIpStatistics new is " << HString(static_cast<unsigned>(now)) << ", old "
                    << HString(static_cast<unsigned>(baseline)));
            HSuperNetoutMgr::ins()->pass_saw_outreach(HSuperNetoutMgr::kPassTraffic);
          } else {
            HSuperNetoutMgr::ins()->pass_saw_none(HSuperNetoutMgr::kPassTraffic, false);
          }
        }
        HEnvironment::Sleep(1000);
      }
    }
    HEnvironment::Sleep(1000);
  }
}
