// `reports --json` (docs/schema/reports.schema.json) and `reports --pending --json`
// (pending.schema.json), made from the gathered rows alone.
#include "agent/commands.h"
#include "agent/reports_answer.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

using nlohmann::json;

json reports_json(const std::vector<ReportRow>& rows, std::int64_t now_ms) {
  json out = json::array();
  for (const ReportRow& r : rows)
    out.push_back({{"id", r.id},
                   {"received", iso_time(r.received_ms)},
                   {"event_time", iso_time(r.event_ms)},
                   {"delivered", iso_time(r.delivered_ms)},
                   {"age_s", static_cast<double>(now_ms - r.received_ms) / 1000.0},
                   {"policy", r.policy ? json(*r.policy) : json()},
                   {"kind", r.kind},
                   {"evidence", r.evidence ? json(*r.evidence) : json()},
                   {"trigger", r.trigger},
                   {"report", r.report}});
  return out;
}

json pending_reports_json(const std::vector<PendingRow>& rows) {
  json out = json::array();
  for (const PendingRow& r : rows)
    out.push_back({{"id", r.id},
                   {"kind", r.kind},
                   {"received", iso_time(r.received_ms)},
                   {"waiting_for", r.waiting_for},
                   {"summary", one_line(r.summary)},
                   {"body", r.body}});
  return out;
}

}  // namespace corvane
