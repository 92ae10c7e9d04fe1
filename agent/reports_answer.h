// `reports` as data: the rows gathered from the history (what the management server
// acknowledged) or the outbox (what still waits); and their two forms, text and JSON
// (docs/schema/reports.schema.json, pending.schema.json), each made from the rows alone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ReportRow {
  std::int64_t id = 0;
  std::int64_t received_ms = 0;  // when the agent took it (its delivery time for old rows)
  std::int64_t event_ms = 0;     // when it happened: received_ms less the plug-in's own wait
  std::int64_t delivered_ms = 0;
  std::optional<std::string> policy;    // the first record's policy
  std::string kind;                     // "plug-in/category"
  std::optional<std::string> evidence;  // the first record's evidence
  nlohmann::json trigger;  // what the detection reached ({probe, target, gateway, seen}), null when unknown
  nlohmann::json report;   // the whole report, as JSON where it is JSON, else its text
};

struct PendingRow {
  std::string id;
  std::string kind;
  std::int64_t received_ms = 0;
  std::vector<std::string> waiting_for;  // the destinations that send it and have not acknowledged it
  std::string summary;                   // what it says, empty when it says nothing
  nlohmann::json body;                   // as JSON where it is JSON, else its text
};

// The acknowledged reports since since_ms; false with why when the history cannot be read.
bool gather_reports(const std::string& data_dir, std::int64_t since_ms, std::vector<ReportRow>& out,
                    std::string& why);
nlohmann::json reports_json(const std::vector<ReportRow>& rows, std::int64_t now_ms);
std::string reports_text(const std::vector<ReportRow>& rows, std::int64_t now_ms);

// What the outbox still holds, oldest first; none without an outbox.
std::vector<PendingRow> gather_pending(const std::string& data_dir);
nlohmann::json pending_reports_json(const std::vector<PendingRow>& rows);
std::string pending_reports_text(const std::vector<PendingRow>& rows);

}  // namespace corvane
