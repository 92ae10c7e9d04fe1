// One line of the alarm log, as the agent writes it to the log and its own output and as
// `status` reads it back:
//   2026-12-25 09:30:00 ALARM kind=4 repop title="Outreach" message="This computer ..."
//   2026-12-25 09:31:00 NOTICE kind=5 message="The network has been restored"
// Each text is on one line as the agent's log lines are (a line break parts two sentences
// with "; "); a quote or a backslash inside a quoted text is escaped with a backslash.
#pragma once

#include <optional>
#include <string>

#include "runtime/agenthost/alarms/center.h"

namespace corvane {

std::string encode_alarm_line(const AlarmRecord& r);
// The alarm of a line that encode_alarm_line wrote (or an older agent, which did not escape
// quotes); nothing when the line is not one. at_ms is -1 when its time cannot be read, and
// whole seconds otherwise, as the line keeps them.
std::optional<AlarmRecord> decode_alarm_line(const std::string& line);

}  // namespace corvane
