// Tells the service manager how the agent is doing (readiness, liveness, stopping, a status
// line). Every call is a no-op when the agent was not started by a service manager that
// listens (no NOTIFY_SOCKET), so the agent runs the same by hand.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The agent is set up and hosting the plug-in.
void notify_ready();
// The main loop is alive; due at least every watchdog_interval_ms() / 2.
void notify_watchdog();
// The agent has begun to stop.
void notify_stopping();
// One line that `systemctl status` shows.
void notify_status(const std::string& text);

// The watchdog period the service manager asked for, in ms; 0 when there is none.
std::int64_t watchdog_interval_ms();

}  // namespace corvane
