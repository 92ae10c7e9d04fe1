// What `reports` lists, gathered: the history's acknowledged reports, or the entries the
// outbox still holds. Nothing here is text for the reader: reports_text and reports_json
// make that.
#include "agent/reports_answer.h"
#include "runtime/agenthost/delivery/history.h"
#include "runtime/agenthost/delivery/outbox_view.h"
#include "runtime/agenthost/delivery/report_json.h"

namespace corvane {

using nlohmann::json;

bool gather_reports(const std::string& data_dir, std::int64_t since_ms, std::vector<ReportRow>& out,
                    std::string& why) {
  ReportHistory h;
  if (!h.open_read(data_dir + "/reports.db", &why)) return false;
  std::vector<HistoryRow> rows;
  if (!h.list(rows, 0, since_ms)) {
    why = "the report history " + data_dir + "/reports.db cannot be read";
    return false;
  }
  out.clear();
  for (const auto& r : rows) {
    ReportRow row;
    json body = json::parse(r.json, nullptr, false);
    row.id = r.id;
    row.delivered_ms = r.delivered_ms;
    row.received_ms = body.is_object() && body.contains("received_ms") && body["received_ms"].is_number_integer()
                          ? body["received_ms"].get<std::int64_t>()
                          : r.delivered_ms;
    row.event_ms = row.received_ms;
    if (body.is_object() && body.contains("records") && body["records"].is_array() && !body["records"].empty()) {
      const auto& rec = body["records"][0];
      if (rec.is_object() && rec.contains("time") && rec["time"].is_number_integer())
        row.event_ms = incident_ms(row.received_ms, rec["time"].get<long long>());
      if (rec.is_object() && rec.contains("pid") && rec["pid"].is_string()) row.policy = rec["pid"].get<std::string>();
      if (rec.is_object() && rec.contains("evidence") && rec["evidence"].is_string())
        row.evidence = rec["evidence"].get<std::string>();
    }
    if (body.is_object() && body.contains("trigger") && body["trigger"].is_object()) row.trigger = body["trigger"];
    row.kind = r.plug_name + "/" + r.cata_name;
    row.report = body.is_discarded() ? json(r.json) : std::move(body);
    out.push_back(std::move(row));
  }
  return true;
}

std::vector<PendingRow> gather_pending(const std::string& data_dir) {
  std::vector<PendingRow> out;
  for (auto& p : pending_entries(data_dir)) {
    json body = json::parse(p.entry.body, nullptr, false);
    out.push_back({std::move(p.entry.id), std::move(p.entry.kind), p.entry.received_ms, std::move(p.waiting_for),
                   std::move(p.summary), body.is_discarded() ? json(p.entry.body) : std::move(body)});
  }
  return out;
}

}  // namespace corvane
