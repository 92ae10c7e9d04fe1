#include "runtime/agenthost/server/online_watcher.h"

#include <malloc.h>

#include <chrono>

#include "runtime/os/linux/os_linux.h"

namespace corvane {

OnlineWatcher::OnlineWatcher(const MgmtClient& client, int period_ms, OnChange on_change)
    : m_client(client), m_period_ms(period_ms > 0 ? period_ms : 1000), m_on_change(std::move(on_change)) {}

OnlineWatcher::~OnlineWatcher() { stop(); }

bool OnlineWatcher::check_now() {
  std::string why;
  bool up = m_client.online(&why);
  bool changed;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    changed = m_last != (up ? 1 : 0);
    m_last = up ? 1 : 0;
  }
  if (changed && m_on_change) m_on_change(up, why);
  return up;
}

void OnlineWatcher::start() {
  std::lock_guard<std::mutex> lk(m_mu);
  if (m_thread.joinable()) return;
  m_stop = false;
  m_thread = std::thread([this] {
    pal::name_current_thread("online-check");
    std::unique_lock<std::mutex> lk2(m_mu);
    while (!m_stop) {
      lk2.unlock();
      check_now();
      // What the check's TLS handshake and buffers took and gave back lies free among what
      // stays; handed back to the system, it does not sit as the idle agent's memory.
      ::malloc_trim(0);
      lk2.lock();
      m_cv.wait_for(lk2, std::chrono::milliseconds(m_period_ms), [this] { return m_stop; });
    }
  });
}

void OnlineWatcher::stop() {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace corvane
