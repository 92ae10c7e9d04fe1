// Stand-in bodies until the service manager's notifications land: every call does nothing.
#include "runtime/agenthost/service_notify.h"

namespace pal::agent {

void notify_ready() {}
void notify_watchdog() {}
void notify_stopping() {}
void notify_status(const std::string& text) { (void)text; }
std::int64_t watchdog_interval_ms() { return 0; }

}  // namespace pal::agent
