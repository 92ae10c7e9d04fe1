#include "agent/reports_view.h"

#include "agent/commands.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/history.h"
#include "runtime/agenthost/delivery/outbox_view.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

using nlohmann::json;

// Each unit holds until twice the next one, and division rounds down: 119 s gives "119s", 120 s
// "2m", 7199 s "119m", 7200 s "2h", 172800 s "2d". A negative age, from a clock set back, shows as
// "0s".
std::string age_text(std::int64_t ms) {
  const std::int64_t s = ms < 0 ? 0 : ms / 1000;
  if (s < 120) return std::to_string(s) + "s";
  if (s < 7200) return std::to_string(s / 60) + "m";
  if (s < 172800) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

// A table's cell as printf's %-Ns (left) or %Ns (right) makes it: padded, never cut.
std::string left(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}
std::string right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The dots count towards the limit: with most = 60, a 61-byte text keeps 57 bytes plus "...". most
// must be at least 3, since the unsigned subtraction would wrap below that.
std::string cut(std::string s, std::size_t most) {
  if (s.size() > most) s = s.substr(0, most - 3) + "...";
  return s;
}

// A null policy or evidence becomes a blank cell here; a bare get<std::string>() would throw on
// it.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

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
      if (rec.is_object() && rec.contains("pid") && rec["pid"].is_string()) row.policy = rec["pid"];
      if (rec.is_object() && rec.contains("evidence") && rec["evidence"].is_string()) row.evidence = rec["evidence"];
    }
    if (body.is_object() && body.contains("trigger") && body["trigger"].is_object()) row.trigger = body["trigger"];
    row.kind = r.plug_name + "/" + r.cata_name;
    row.report = body.is_discarded() ? json(r.json) : std::move(body);
    out.push_back(std::move(row));
  }
  return true;
}

json reports_json(const std::vector<ReportRow>& rows, std::int64_t now_ms) {
  json out = json::array();
  for (const ReportRow& r : rows)
    out.push_back({{"id", r.id},
                   {"received", iso_time(r.received_ms)},
                   {"event_time", iso_time(r.event_ms)},
                   {"delivered", iso_time(r.delivered_ms)},
                   {"age_s", static_cast<double>(now_ms - r.received_ms) / 1000.0},
                   {"policy", r.policy},
                   {"kind", r.kind},
                   {"evidence", r.evidence},
                   {"trigger", r.trigger},
                   {"report", r.report}});
  return out;
}

std::string reports_text(const std::vector<ReportRow>& rows, std::int64_t now_ms) {
  auto line = [](const std::string& when, const std::string& policy, const std::string& kind,
                 const std::string& age, const std::string& trigger, const std::string& evidence) {
    return left(when, 29) + "  " + left(policy, 16) + "  " + left(kind, 25) + "  " + right(age, 5) + "  " +
           left(trigger, 40) + "  " + evidence + "\n";
  };
  std::string out = line("EVENT TIME", "POLICY", "KIND", "AGE", "TRIGGER", "EVIDENCE");
  for (const ReportRow& r : rows) {
    const std::string trigger =
        r.trigger.is_object() ? text_of(r.trigger["probe"]) + " " + text_of(r.trigger["target"]) : "-";
    out += line(iso_time(r.event_ms), text_of(r.policy), r.kind, age_text(now_ms - r.event_ms),
                cut(one_line(trigger), 40), cut(one_line(text_of(r.evidence)), 60));
  }
  return out + std::to_string(rows.size()) + " report(s)\n";
}

json gather_pending(const std::string& data_dir) {
  json rows = pending_json(data_dir);
  return rows.is_null() ? json::array() : rows;
}

// rows is const, so [] must find its key: every row needs all six keys read here, and received_ms
// must be a number or get throws.
json pending_reports_json(const json& rows) {
  json out = json::array();
  for (const auto& r : rows)
    out.push_back({{"id", r["id"]},
                   {"kind", r["kind"]},
                   {"received", iso_time(r["received_ms"].get<std::int64_t>())},
                   {"waiting_for", r["waiting_for"]},
                   {"summary", r["summary"]},
                   {"body", r["body"]}});
  return out;
}

std::string pending_reports_text(const json& rows) {
  auto line = [](const std::string& received, const std::string& kind, const std::string& id,
                 const std::string& waiting, const std::string& summary) {
    return left(received, 19) + "  " + left(kind, 14) + "  " + left(id, 32) + "  " + left(waiting, 14) + "  " +
           summary + "\n";
  };
  std::string out = line("RECEIVED", "KIND", "ID", "WAITING FOR", "SUMMARY");
  for (const auto& r : rows) {
    // Destinations are joined without spaces, as in "a,b"; an empty list leaves the cell blank.
    std::string waiting;
    for (const auto& w : r["waiting_for"]) {
      if (!waiting.empty()) waiting += ',';
      waiting += text_of(w);
    }
    out += line(text_of(r["received"]), text_of(r["kind"]), text_of(r["id"]), waiting,
                cut(text_of(r["summary"]), 60));
  }
  return out + std::to_string(rows.size()) + " pending\n";
}

}  // namespace corvane
