// `status` in two halves: the answer gathered from the agent's state file, the configuration
// on disk, the system and the outbox; and its text, made from that answer alone.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "agent/commands.h"

namespace corvane {

struct StatusAnswer {
  nlohmann::json j;          // every key present whatever the state (null when unknown)
  std::string destinations;  // their text form, made from the outbox's own view of them
};

StatusAnswer gather_status(const Args& a);
std::string status_text(const StatusAnswer& a);

}  // namespace corvane
