// `reports` and `reports --pending` as tables, made from the gathered rows alone.
#include "agent/commands.h"
#include "agent/reports_answer.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

using nlohmann::json;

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

std::string cut(std::string s, std::size_t most) {
  if (s.size() > most) s = s.substr(0, most - 3) + "...";
  return s;
}

// A text field of an object; empty where it is missing or not a text (a trigger written by
// another version may lack one).
std::string text_at(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string reports_text(const std::vector<ReportRow>& rows, std::int64_t now_ms) {
  auto line = [](const std::string& when, const std::string& policy, const std::string& kind,
                 const std::string& age, const std::string& trigger, const std::string& evidence) {
    return left(when, 29) + "  " + left(policy, 16) + "  " + left(kind, 25) + "  " + right(age, 5) + "  " +
           left(trigger, 40) + "  " + evidence + "\n";
  };
  std::string out = line("EVENT TIME", "POLICY", "KIND", "AGE", "TRIGGER", "EVIDENCE");
  for (const ReportRow& r : rows) {
    const std::string trigger =
        r.trigger.is_object() ? text_at(r.trigger, "probe") + " " + text_at(r.trigger, "target") : "-";
    out += line(iso_time(r.event_ms), r.policy.value_or(""), r.kind, age_text(now_ms - r.event_ms),
                cut(one_line(trigger), 40), cut(one_line(r.evidence.value_or("")), 60));
  }
  return out + std::to_string(rows.size()) + " report(s)\n";
}

std::string pending_reports_text(const std::vector<PendingRow>& rows) {
  auto line = [](const std::string& received, const std::string& kind, const std::string& id,
                 const std::string& waiting, const std::string& summary) {
    return left(received, 19) + "  " + left(kind, 14) + "  " + left(id, 32) + "  " + left(waiting, 14) + "  " +
           summary + "\n";
  };
  std::string out = line("RECEIVED", "KIND", "ID", "WAITING FOR", "SUMMARY");
  for (const PendingRow& r : rows) {
    std::string waiting;
    for (const auto& w : r.waiting_for) {
      if (!waiting.empty()) waiting += ',';
      waiting += w;
    }
    out += line(local_time_text(r.received_ms), r.kind, r.id, waiting, cut(one_line(r.summary), 60));
  }
  return out + std::to_string(rows.size()) + " pending\n";
}

}  // namespace corvane
