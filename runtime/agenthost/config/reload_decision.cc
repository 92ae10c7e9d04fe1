/*
 * Compares the configuration in force with a freshly taken one and sorts the differences into what
 * applies now and what waits for a restart. Acceptance is judged first, and a refusal leaves the
 * other fields at their defaults.
 */
#include "runtime/agenthost/config/reload_decision.h"

namespace corvane {

std::string restart_needed(const RestartSettings& a, const RestartSettings& b) {
  if (a == b) return "";
  // One changed member is enough to name its group: a new server_proxy alone gives " server". The
  // folders' probe_mark is reported under block, apart from their paths.
  const struct {
    const char* name;
    bool same;
  } groups[] = {
      {"plugin", a.plugin_path == b.plugin_path},
      {"server", a.server_url == b.server_url && a.server_proxy == b.server_proxy &&
                     a.server_timeout_ms == b.server_timeout_ms && a.online_check_s == b.online_check_s},
      {"folders", a.folders.same_paths(b.folders)},
      {"block", a.folders.probe_mark == b.folders.probe_mark},
      {"heartbeat_seconds", a.heartbeat_s == b.heartbeat_s},
      {"sinks", a.sinks == b.sinks},
      {"alarms", a.repop_s == b.repop_s},
  };
  std::string s;
  for (const auto& g : groups)
    if (!g.same) s += std::string(" ") + g.name;
  // A setting given no group here still waits for the start, and is said so.
  return s.empty() ? " other settings" : s;
}

ReloadDecision decide_reload(const AgentConfig& running, const TakenConfig& fresh) {
  ReloadDecision d;
  d.accepted = accept_config(fresh, Stage::reload);
  if (!d.accepted.taken()) return d;
  // The casts narrow the comparison to the ReloadSettings part, so a change elsewhere does not set
  // in_place.
  d.in_place = !(static_cast<const ReloadSettings&>(running) == static_cast<const ReloadSettings&>(fresh.cfg));
  d.sinks = !(running.sinks == fresh.cfg.sinks);
  d.later = restart_needed(running, fresh.cfg);
  return d;
}

}  // namespace corvane
