// The outbox as `status` and `reports --pending` show it, read from the data folder while
// the agent may be writing it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

// [{"name", "pending", "failures", "last_error", "last_error_ms"}], or null without an outbox.
nlohmann::json destinations_json(const std::string& data_dir);
// Lines for the text form of `status`.
std::string destinations_text(const nlohmann::json& dests);
// Every entry not yet acknowledged by every destination, oldest first:
// [{"id", "kind", "received_ms", "waiting_for": [...], "summary", "body"}]; null without an outbox.
nlohmann::json pending_json(const std::string& data_dir);

}  // namespace corvane
