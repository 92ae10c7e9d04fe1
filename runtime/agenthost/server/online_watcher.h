// Asks the management server on a period whether it answers and reports each change.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/agenthost/server/client.h"

namespace corvane {

class OnlineWatcher {
 public:
  using OnChange = std::function<void(bool online, const std::string& why)>;

  OnlineWatcher(const MgmtClient& client, int period_ms, OnChange on_change);
  ~OnlineWatcher();

  bool check_now();  // one check on the caller's thread; reports a change
  void start();      // checks on a thread of its own until stop()
  void stop();

 private:
  const MgmtClient& m_client;
  const int m_period_ms;
  OnChange m_on_change;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_stop = false;
  int m_last = -1;  // -1 unknown, 0 offline, 1 online
  std::thread m_thread;
};

}  // namespace corvane
