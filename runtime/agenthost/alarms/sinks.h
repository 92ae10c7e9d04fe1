// Where alarms are shown: the terminal, the alarm log and the users' sessions (desktop
// notifications, or their terminals).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/agenthost/alarms/center.h"
#include "runtime/agenthost/alarms/desktop_notify.h"

namespace corvane {

AlarmCenter::Sink terminal_sink();
constexpr std::int64_t kAlarmLogMaxBytes = 1 << 20;
// Appends to the file (owner-only), moved to "<path>.1" when it passes max_bytes; false when
// it cannot be opened.
bool add_alarm_log_sink(AlarmCenter& center, const std::string& path,
                        std::int64_t max_bytes = kAlarmLogMaxBytes);
// Every alarm to every session that the lister finds, through the helper program, and the
// withdrawal of each kind; returns the notifier (it lives as long as the center's sinks).
// runner: see DesktopNotifier.
std::shared_ptr<DesktopNotifier> add_desktop_sink(AlarmCenter& center, SessionLister sessions, const std::string& helper,
                      std::function<void(const std::string&)> log, const std::string& runner = "");
// The sessions of logind, when logind runs and the helper is installed; never required.
bool add_desktop_sink_if_possible(AlarmCenter& center, std::function<void(const std::string&)> log = {});

}  // namespace corvane
