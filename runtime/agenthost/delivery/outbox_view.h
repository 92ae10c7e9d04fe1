// The outbox as `status` and `reports --pending` show it, read from the data folder while
// the agent may be writing it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

// [{"name", "pending", "delivered", "failures", "last_error", "last_error_ms",
// "failing_since_ms"}], or null without an outbox. pending and delivered count only the
// kinds the destination sends.
nlohmann::json destinations_json(const std::string& data_dir);
// The incidents of the outbox that some destination still owes: 0 without an outbox, null
// when it cannot be read.
nlohmann::json undelivered_incidents_json(const std::string& data_dir);
// Lines for the text form of `status`.
std::string destinations_text(const nlohmann::json& dests);
// Every entry not yet acknowledged by every destination, oldest first:
// [{"id", "kind", "received_ms", "waiting_for": [...], "summary", "body"}]; null without an outbox.
nlohmann::json pending_json(const std::string& data_dir);

}  // namespace corvane
