// `status` as text, made from the gathered report alone.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "agent/commands.h"
#include "agent/status_report.h"
#include "runtime/agenthost/config/policy_check.h"
#include "runtime/agenthost/delivery/record_words.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

// printf onto the end of a text.
__attribute__((format(printf, 2, 3))) void put(std::string& out, const char* fmt, ...) {
  std::va_list ap, again;
  va_start(ap, fmt);
  // The measuring call uses up ap, so the second pass needs its own copy, taken before that call.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const std::size_t at = out.size();
    // One byte more than the text, for the NUL that vsnprintf writes, dropped again afterwards: 10
    // bytes plus a text of 5 grows to 16, then shrinks to 15.
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// The one count of reports some destination still waits for: the plug-in's queue and the
// outbox together.
std::string undelivered_line(const StatusReport& r) {
  auto part = [](const std::optional<std::int64_t>& n, const char* where, const char* unreadable) {
    return n ? std::to_string(*n) + " " + where : std::string(unreadable);
  };
  const std::string parts = part(r.pending_reports, "kept by the plug-in", "the plug-in's archive cannot be read") +
                            ", " + part(r.outbox_reports, "in the outbox", "the outbox cannot be read");
  if (const auto n = r.undelivered_reports()) return "undelivered reports: " + std::to_string(*n) + " (" + parts + ")\n";
  return "undelivered reports: unknown (" + parts + ")\n";
}

// "protection: FAILING: IP drop since <time>: <reason>" while a block cannot be applied,
// with the start's findings that do not stop one under it.
std::string protection_text(const StatusReport& r) {
  std::string out;
  if (const auto& f = r.failure) {
    // The local time as the other lines give it: the ISO text without its fraction and zone.
    std::string since = iso_time(f->since_ms).substr(0, 19);
    if (since.size() > 10 && since[10] == 'T') since[10] = ' ';
    put(out, "protection: FAILING: %s since %s: %s\n", f->what.c_str(), since.c_str(), f->reason.c_str());
  } else {
    put(out, "protection: %s\n", status_protection_word(r));
  }
  for (const auto& w : r.protection_warnings) put(out, "  warning: %s\n", w.c_str());
  return out;
}

std::string destinations_text(const std::optional<std::vector<DestinationState>>& dests) {
  if (!dests) return "report destinations: none (no outbox)\n";
  std::string out = "report destinations:\n";
  for (const auto& d : *dests) {
    out += "  " + d.name + ": " + std::to_string(d.pending) + " pending, " + std::to_string(d.delivered) + " delivered";
    if (!d.last_error.empty())
      out += ", failing since " + local_time_text(d.failing_since_ms) + " (" + std::to_string(d.failures) +
             " attempts): " + one_line(d.last_error);
    out += "\n";
  }
  return out;
}

}  // namespace

std::string status_text(const StatusReport& r) {
  std::string out;
  put(out, "configuration: %s\n", r.config_path.c_str());
  if (!r.config_refused.empty())
    put(out, "  refused on disk: %s\n  (the running agent keeps the configuration it took; `corvane-agent check` says more)\n",
                r.config_refused.c_str());
  put(out, "plug-in: %s\n", r.plugin.empty() ? "(none)" : r.plugin.c_str());
  if (!r.running) put(out, "agent: not running\n");
  else if (r.pid == 0) put(out, "agent: running (pid unknown)\n");
  else {
    std::string l = "agent: running, pid " + std::to_string(r.pid);
    if (r.since_ms) l += ", since " + iso_time(*r.since_ms);
    if (r.restarts && *r.restarts > 0)
      l += ", restarted itself " + std::to_string(*r.restarts) + " time(s), last because " + r.last_restart;
    put(out, "%s\n", l.c_str());
  }
  put(out, "%s", protection_text(r).c_str());
  if (!r.policy) put(out, "policy in force: none for function %d\n", kPluginFunction);
  else put(out, "policy in force: %s \"%s\"\n", r.policy->id.c_str(), one_line(r.policy->text).c_str());
  for (const auto& w : r.policy_warnings) put(out, "  warning: %s\n", w.c_str());
  if (!r.last_refused_configuration.empty())
    put(out, "last configuration refused: %s\n", r.last_refused_configuration.c_str());
  put(out, "management server: %s %s\n", r.server_url.empty() ? "(none)" : r.server_url.c_str(),
              r.server_online ? "online" : ("offline (" + r.server_why + ")").c_str());
  put(out, "adapter block marker: %s\n",
              r.marker == MarkerState::present ? ("present since " + one_line(r.marker_since)).c_str()
              : r.marker == MarkerState::absent ? "absent"
                                                : "unknown (registry store unreadable)");
  std::string dtext = !r.drop_table ? "none" : !r.drop_in_force ? "not in force" : "in force";
  if (r.drop_lifts_in_s) dtext += ", lifts by itself in " + duration_words(static_cast<std::int64_t>(*r.drop_lifts_in_s));
  put(out, "IP drop (table inet %s): %s\n", kBlockTable, dtext.c_str());
  put(out, "links:");
  for (const auto& l : r.links) put(out, " %s %s", l.name.c_str(), l.up ? "up" : "down");
  put(out, "\n");
  out += undelivered_line(r);
  if (!r.delivered_reports) put(out, "delivered reports: unknown\n");
  else put(out, "delivered reports: %u\n", static_cast<unsigned>(*r.delivered_reports));
  out += destinations_text(r.destinations);
  put(out, "last alarms:\n");
  for (const auto& al : r.last_alarms)
    put(out, "  %s %s: %s\n", al.at_ms < 0 ? "?" : iso_time(al.at_ms).c_str(), al.notice ? "notice" : "alarm",
        al.message.c_str());
  return out;
}

}  // namespace corvane
