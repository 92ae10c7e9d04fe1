// The outbox as `reports --pending` shows it, read from the data folder while
// the agent may be writing it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

// Every entry not yet acknowledged by every destination, oldest first:
// [{"id", "kind", "received_ms", "waiting_for": [...], "summary", "body"}]; null without an outbox.
nlohmann::json pending_json(const std::string& data_dir);

}  // namespace corvane
