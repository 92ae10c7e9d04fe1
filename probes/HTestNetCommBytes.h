// The traffic-counter probe: while armed, any change of the received-datagram count
// since arming is outreach.
#pragma once

#include <atomic>

#include "platform/HIEUtil.h"
#include "platform/HString.h"

class HTestNetCommBytes : public HIEUtil::Thread {
 public:
  // The process-wide instance, created on first use and never freed.
  static HTestNetCommBytes* ins();

  // Arms or disarms sampling; the first arming starts the thread. Returns 0.
  int set_active(bool on);
  void run() override;

  std::atomic<bool> mb_started{false};  // the thread has been started
  std::atomic<bool> mb_active{false};   // sampling is armed
};
