// `reports` in two halves: the rows gathered from the history (what the management server
// acknowledged) or the outbox (what still waits), and their JSON and text, made from the
// rows alone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane {

struct ReportRow {
  std::int64_t id = 0;
  std::int64_t received_ms = 0;  // when the agent took it (its delivery time for old rows)
  std::int64_t event_ms = 0;     // when it happened: received_ms less the plug-in's own wait
  std::int64_t delivered_ms = 0;
  nlohmann::json policy;    // the first record's policy, null when it has none
  std::string kind;         // "plug-in/category"
  nlohmann::json evidence;  // the first record's evidence, null when it has none
  nlohmann::json trigger;   // what the detection reached ({probe, target, gateway, seen}), null when unknown
  nlohmann::json report;    // the whole report, as JSON where it is JSON, else its text
};

// The acknowledged reports since since_ms; false with why when the history cannot be read.
bool gather_reports(const std::string& data_dir, std::int64_t since_ms, std::vector<ReportRow>& out,
                    std::string& why);
nlohmann::json reports_json(const std::vector<ReportRow>& rows, std::int64_t now_ms);
std::string reports_text(const std::vector<ReportRow>& rows, std::int64_t now_ms);

// What the outbox still holds, with the destinations each entry waits for (as outbox_view's
// pending_json gives it: an array, never null).
nlohmann::json gather_pending(const std::string& data_dir);
nlohmann::json pending_reports_json(const nlohmann::json& rows);
std::string pending_reports_text(const nlohmann::json& rows);

}  // namespace corvane
