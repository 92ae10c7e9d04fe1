// What a re-read of the configuration does to the running agent: refused, and nothing of it
// is taken; or taken, its ReloadSettings in place and what needs a restart said.
#pragma once

#include <string>

#include "runtime/agenthost/config/acceptance.h"

namespace corvane {

struct ReloadDecision {
  Acceptance accepted;    // refused: the configuration in force stays whole
  bool in_place = false;  // its ReloadSettings differ: the Host and the plug-in take them now
  bool sinks = false;     // [sinks] differs: the destinations are made anew, else it waits
  std::string later;      // what waits for the next start, e.g. " server folders"
};

// running: the configuration in force.
ReloadDecision decide_reload(const AgentConfig& running, const TakenConfig& fresh);

// The settings of b that differ from a and take effect at the next start, each group by
// its name with a space before it (" plugin server folders block heartbeat_seconds sinks
// alarms"); empty when none differ.
std::string restart_needed(const RestartSettings& a, const RestartSettings& b);

}  // namespace corvane
