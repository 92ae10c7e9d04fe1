#include "runtime/agenthost/service/notify.h"

#include <systemd/sd-daemon.h>

#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {
// NOTIFY_SOCKET stays set, since the agent sends many messages; the service manager takes
// them from the main process only.
void send(const std::string& state) { (void)sd_notify(0, state.c_str()); }
}  // namespace

void notify_ready() { send("READY=1"); }
void notify_watchdog() { send("WATCHDOG=1"); }
void notify_stopping() { send("STOPPING=1"); }
void notify_status(const std::string& text) { send("STATUS=" + corvane::one_line(text)); }

std::int64_t watchdog_interval_ms() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  return static_cast<std::int64_t>(usec / 1000);
}

}  // namespace corvane
