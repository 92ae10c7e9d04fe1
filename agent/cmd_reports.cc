// `reports`: the reports the management server acknowledged, from the local history.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "agent/commands.h"
#include "runtime/agenthost/agent_log.h"
#include "runtime/agenthost/outbox_view.h"
#include "runtime/agenthost/report_history.h"
#include "runtime/agenthost/trust.h"

namespace corvane {

namespace {

std::string age_text(std::int64_t ms) {
  const std::int64_t s = ms < 0 ? 0 : ms / 1000;
  if (s < 120) return std::to_string(s) + "s";
  if (s < 7200) return std::to_string(s / 60) + "m";
  if (s < 172800) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the outbox still holds, with the destinations each entry waits for.
int pending_reports(const AgentConfig& cfg, bool json) {
  nlohmann::json rows = pending_json(cfg.folders.data_dir);
  if (rows.is_null()) rows = nlohmann::json::array();
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows)
      out.push_back({{"id", r["id"]},
                     {"kind", r["kind"]},
                     {"received", iso_time(r["received_ms"].get<std::int64_t>())},
                     {"waiting_for", r["waiting_for"]},
                     {"summary", r["summary"]},
                     {"body", r["body"]}});
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }
  std::printf("%-19s  %-14s  %-32s  %-14s  %s\n", "RECEIVED", "KIND", "ID", "WAITING FOR", "SUMMARY");
  for (const auto& r : rows) {
    std::string waiting;
    for (const auto& w : r["waiting_for"]) waiting += (waiting.empty() ? "" : ",") + w.get<std::string>();
    std::string summary = r["summary"].get<std::string>();
    if (summary.size() > 60) summary = summary.substr(0, 57) + "...";
    std::printf("%-19s  %-14s  %-32s  %-14s  %s\n", r["received"].get<std::string>().c_str(),
                r["kind"].get<std::string>().c_str(), r["id"].get<std::string>().c_str(), waiting.c_str(),
                summary.c_str());
  }
  std::printf("%u pending\n", static_cast<unsigned>(rows.size()));
  return 0;
}

}  // namespace

bool parse_since(const std::string& s, std::int64_t now, std::int64_t& out) {
  if (s.empty()) {
    out = 0;
    return true;
  }
  char unit = s.back();
  const std::string num = s.substr(0, s.size() - 1);
  if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos &&
      (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd')) {
    const std::int64_t n = std::strtoll(num.c_str(), nullptr, 10);
    const std::int64_t per = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000 : 86400000;
    out = now - n * per;
    return true;
  }
  std::tm tm{};
  const char* rest = nullptr;
  for (const char* fmt : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    tm = std::tm{};
    tm.tm_isdst = -1;
    rest = ::strptime(s.c_str(), fmt, &tm);
    if (rest && *rest == '\0') break;
    rest = nullptr;
  }
  if (!rest) return false;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return false;
  out = static_cast<std::int64_t>(t) * 1000;
  return true;
}

int reports_command(const CommandOptions& o) {
  AgentConfig cfg;
  std::string text, why;
  ConfigError err;
  if (!read_trusted(o.config, text, why)) {
    std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", why.c_str());
    return 1;
  }
  if (!read_config_text(text, o.config, cfg, err)) {
    std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", err.text().c_str());
    return 1;
  }
  const std::int64_t now = now_ms();
  std::int64_t since = 0;
  if (!parse_since(o.since, now, since)) {
    std::fprintf(stderr, "corvane-agent: --since \"%s\" is neither YYYY-MM-DD[Thh:mm[:ss]] nor an age (30m, 12h, 7d)\n",
                 o.since.c_str());
    return 2;
  }
  if (o.pending) return pending_reports(cfg, o.json);
  ReportHistory h;
  if (!h.open(cfg.folders.data_dir + "/reports.db", &why)) {
    std::fprintf(stderr, "corvane-agent: %s\n", why.c_str());
    return 1;
  }
  std::vector<HistoryRow> rows;
  h.list(rows, 0, since);
  using nlohmann::json;
  json out = json::array();
  std::vector<std::int64_t> received_at;
  for (const auto& r : rows) {
    json body = json::parse(r.json, nullptr, false);
    const std::int64_t received =
        body.is_object() && body.contains("received_ms") && body["received_ms"].is_number_integer()
            ? body["received_ms"].get<std::int64_t>()
            : r.delivered_ms;
    json policy, evidence;
    if (body.is_object() && body.contains("records") && body["records"].is_array() && !body["records"].empty()) {
      const auto& rec = body["records"][0];
      if (rec.is_object() && rec.contains("pid") && rec["pid"].is_string()) policy = rec["pid"];
      if (rec.is_object() && rec.contains("evidence") && rec["evidence"].is_string()) evidence = rec["evidence"];
    }
    received_at.push_back(received);
    out.push_back({{"id", r.id},
                   {"received", iso_time(received)},
                   {"delivered", iso_time(r.delivered_ms)},
                   {"age_s", static_cast<double>(now - received) / 1000.0},
                   {"policy", policy},
                   {"kind", r.plug_name + "/" + r.cata_name},
                   {"evidence", evidence},
                   {"report", body.is_discarded() ? json(r.json) : body}});
  }
  if (o.json) {
    std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
  }
  std::printf("%-19s  %-16s  %-25s  %5s  %s\n", "RECEIVED", "POLICY", "KIND", "AGE", "EVIDENCE");
  for (size_t i = 0; i < out.size(); ++i) {
    const json& r = out[i];
    std::string ev = one_line(r["evidence"].is_string() ? r["evidence"].get<std::string>() : "");
    if (ev.size() > 60) ev = ev.substr(0, 57) + "...";
    std::printf("%-19s  %-16s  %-25s  %5s  %s\n", local_time_text(received_at[i]).c_str(),
                r["policy"].is_string() ? r["policy"].get<std::string>().c_str() : "",
                r["kind"].get<std::string>().c_str(), age_text(now - received_at[i]).c_str(), ev.c_str());
  }
  std::printf("%u report(s)\n", static_cast<unsigned>(out.size()));
  return 0;
}

}  // namespace corvane
