// The ping probe: pings the policy's public and listed hosts; an answer is outreach.
#pragma once

#include <vector>

#include "platform/HIEUtil.h"
#include "platform/HString.h"

class HTestCanPing : public HIEUtil::Thread {
 public:
  // The process-wide instance, created on first use and never freed.
  static HTestCanPing* ins();

  void run() override;
  // Rebuilds mvt_target from the policy record, under its lock.
  void load_targets();

  std::vector<HString> mvt_target;  // hosts of the current pass; probe thread only
};
