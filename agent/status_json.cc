// `status --json` (docs/schema/status.schema.json), made from the gathered report alone:
// every key present whatever the state, null where it is unknown.
#include "agent/commands.h"
#include "agent/status_report.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

using nlohmann::json;

json text_or_null(const std::string& s) { return s.empty() ? json() : json(s); }
json time_or_null(const std::optional<std::int64_t>& ms) { return ms ? json(iso_time(*ms)) : json(); }
json count_or_null(const std::optional<std::int64_t>& n) { return n ? json(*n) : json(); }

const char* marker_word(MarkerState m) {
  return m == MarkerState::present ? "present" : m == MarkerState::absent ? "absent" : "unknown";
}

json destinations(const std::optional<std::vector<DestinationState>>& dests) {
  if (!dests) return json();
  json out = json::array();
  for (const auto& d : *dests) {
    const bool failing = !d.last_error.empty();
    out.push_back({{"name", d.name},
                   {"pending", d.pending},
                   {"delivered", d.delivered},
                   {"failures", d.failures},
                   {"last_error", text_or_null(d.last_error)},
                   {"last_error_at", failing ? json(iso_time(d.last_error_ms)) : json()},
                   {"failing_since", failing ? json(iso_time(d.failing_since_ms)) : json()}});
  }
  return out;
}

json alarms(const std::vector<AlarmRecord>& list) {
  json out = json::array();
  for (const auto& a : list)
    out.push_back({{"time", a.at_ms < 0 ? json() : json(iso_time(a.at_ms))},
                   {"type", a.notice ? "notice" : "alarm"},
                   {"kind", a.kind},
                   {"title", a.notice ? json() : json(a.title)},
                   {"message", a.message},
                   {"repop", a.repop},
                   {"cannot_close", a.cannot_close}});
  return out;
}

}  // namespace

json status_json(const StatusReport& r) {
  json j;
  j["configuration"] = {{"path", r.config_path}, {"refused", text_or_null(r.config_refused)}};
  j["running"] = r.running;
  j["pid"] = r.pid > 0 ? json(r.pid) : json();
  j["since"] = time_or_null(r.since_ms);
  j["restarts"] = r.restarts ? json(*r.restarts) : json();
  j["last_restart"] = text_or_null(r.last_restart);
  j["last_refused_configuration"] = text_or_null(r.last_refused_configuration);
  j["plugin"] = text_or_null(r.plugin);
  j["policy"] = r.policy ? json{{"id", r.policy->id}, {"text", r.policy->text}} : json();
  j["policy_warnings"] = r.policy_warnings;
  j["adapter_block"] = {
      {"marker", marker_word(r.marker)},
      {"since", r.marker == MarkerState::present ? text_or_null(one_line(r.marker_since)) : json()}};
  j["ip_drop"] = {{"table", r.drop_table},
                  {"in_force", r.drop_in_force},
                  {"lifts_in_s", r.drop_lifts_in_s ? json(*r.drop_lifts_in_s) : json()}};
  j["links"] = json::array();
  for (const auto& l : r.links) j["links"].push_back({{"name", l.name}, {"up", l.up}});
  j["protection"] = status_protection_word(r);
  j["protection_failure"] = json();
  if (const auto& f = r.failure)
    j["protection_failure"] = {{"what", f->what},
                               {"since", iso_time(f->since_ms)},
                               {"reason", f->reason},
                               {"refused_attempts", f->refused_attempts}};
  j["protection_warnings"] = r.protection_warnings;
  j["management_server"] = {{"url", text_or_null(r.server_url)},
                            {"online", r.server_online},
                            {"why", r.server_online ? json() : json(r.server_why)}};
  j["pending_reports"] = count_or_null(r.pending_reports);
  j["outbox_reports"] = count_or_null(r.outbox_reports);
  j["undelivered_reports"] = count_or_null(r.undelivered_reports());
  j["delivered_reports"] = count_or_null(r.delivered_reports);
  j["report_destinations"] = destinations(r.destinations);
  j["last_alarms"] = alarms(r.last_alarms);
  return j;
}

}  // namespace corvane
