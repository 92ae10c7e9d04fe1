// The monitor's process-wide instance and its lifetime.
#include "monitor/HSuperNetoutMgr.h"

std::atomic<bool> gb_alarm_popped{false};

HSuperNetoutMgr* HSuperNetoutMgr::ins() {
  // Created on first use and never freed: the monitor thread outlives every caller.
  static HSuperNetoutMgr* const p = new HSuperNetoutMgr();
  return p;
}

HSuperNetoutMgr::HSuperNetoutMgr() {}

HSuperNetoutMgr::~HSuperNetoutMgr() {}
