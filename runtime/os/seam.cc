// The installed Os and Host: set once per process and never replaced.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/os/host.h"
#include "runtime/os/os.h"

namespace pal {
namespace {
std::atomic<Os*> g_os{nullptr};
std::atomic<Host*> g_host{nullptr};

// A fixed set of slots, filled once and never emptied: a log line reads them without a lock.
constexpr std::size_t kMaxListeners = 8;
std::array<std::atomic<LogListener*>, kMaxListeners> g_listeners{};
}  // namespace

void install_os(Os* o) {
  Os* expected = nullptr;
  g_os.compare_exchange_strong(expected, o);
}

Os& os() {
  Os* o = g_os.load(std::memory_order_acquire);
  if (!o) {
    std::fputs("palisade: no Os installed before use\n", stderr);
    std::abort();
  }
  return *o;
}

bool os_installed() { return g_os.load() != nullptr; }

void add_log_listener(LogListener* listener) {
  for (auto& slot : g_listeners) {
    LogListener* expected = nullptr;
    if (slot.compare_exchange_strong(expected, listener) || expected == listener) return;
  }
  std::fputs("palisade: too many log listeners\n", stderr);
  std::abort();
}

void emit_log_line(const std::string& log_name, const std::string& line) {
  for (auto& slot : g_listeners) {
    LogListener* l = slot.load(std::memory_order_acquire);
    if (!l) return;
    l->on_log_line(log_name, line);
  }
}

void install_host(Host* h) {
  Host* expected = nullptr;
  g_host.compare_exchange_strong(expected, h);
}

Host& host() {
  Host* h = g_host.load(std::memory_order_acquire);
  if (!h) {
    std::fputs("palisade: no Host installed before use\n", stderr);
    std::abort();
  }
  return *h;
}

bool host_installed() { return g_host.load() != nullptr; }

}  // namespace pal
