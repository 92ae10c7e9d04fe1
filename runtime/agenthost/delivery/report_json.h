// The report as the management server takes it: the plug-in's records as it filed them, with
// what the host adds of itself beside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/agenthost/delivery/trigger_watch.h"

namespace corvane {

// One incident record as plain text fields, for the report's JSON form.
struct RecordFields {
  std::string pid, user, evidence;
  int function = 0, time = 0, offline = 0, level = 0;
  bool flag = false;
};

// What the host adds of itself to every report it delivers.
struct Identity {
  std::string user_name, agent_server, agent_title;
  std::string agent_id, host_name;
  std::int64_t received_ms = 0;  // when the host took the report from the plug-in
  std::string report_id;         // the outbox's id, the same on every delivery
  std::string block_kind;        // of the policy the report names, when the host knows it
  std::string user_source;       // where user_name came from: "configuration", "seat0", or ""
  Trigger trigger;               // what the plug-in's latest detection reached
};

std::string json_escape(const std::string& text);
// When an incident happened: the host took it at received_ms, and the plug-in's record says
// how long it had waited in the plug-in's own queue before (its time field, in seconds).
inline std::int64_t incident_ms(std::int64_t received_ms, long long queued_s) {
  return received_ms - (queued_s > 0 ? queued_s * 1000 : 0);
}

std::string report_json(const std::string& plug, const std::string& cata, int reserved,
                        const Identity& who, const std::vector<RecordFields>& records);

}  // namespace corvane
