// Where alarms are shown: the terminal, the alarm log and, where a desktop session can
// show one, a desktop notification.
#pragma once

#include <string>

#include "runtime/agenthost/alarm_center.h"

namespace corvane {

// One line of the alarm log / terminal for an alarm.
std::string alarm_line(const AlarmRecord& r);

AlarmCenter::Sink terminal_sink();
// Appends to the file (owner-only); false when it cannot be opened.
bool add_alarm_log_sink(AlarmCenter& center, const std::string& path);
// Only when notify-send exists and a session bus is known; never required.
void add_desktop_sink_if_possible(AlarmCenter& center);

}  // namespace corvane
