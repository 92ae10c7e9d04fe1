// `status` as text, made from the gathered answer alone.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "agent/status_view.h"
#include "runtime/agenthost/config/policy_check.h"
#include "runtime/agenthost/delivery/record_words.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

using nlohmann::json;

std::string str(const json& v, const char* none = "") { return v.is_string() ? v.get<std::string>() : none; }

// printf onto the end of a text.
__attribute__((format(printf, 2, 3))) void put(std::string& out, const char* fmt, ...) {
  std::va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// The one count of reports some destination still waits for: the plug-in's queue and the
// outbox together.
std::string undelivered_line(const json& j) {
  const json& queue = j["pending_reports"];
  const json& outbox = j["outbox_reports"];
  auto part = [](const json& n, const char* where, const char* unreadable) {
    return n.is_number() ? std::to_string(n.get<std::int64_t>()) + " " + where : std::string(unreadable);
  };
  const std::string parts = part(queue, "kept by the plug-in", "the plug-in's archive cannot be read") + ", " +
                            part(outbox, "in the outbox", "the outbox cannot be read");
  if (j["undelivered_reports"].is_number())
    return "undelivered reports: " + std::to_string(j["undelivered_reports"].get<std::int64_t>()) + " (" + parts + ")\n";
  return "undelivered reports: unknown (" + parts + ")\n";
}

// "protection: FAILING: IP drop since <time>: <reason>" while a block cannot be applied,
// with the start's findings that do not stop one under it.
std::string protection_text(const json& j) {
  std::string out;
  const json& f = j["protection_failure"];
  if (f.is_object()) {
    // The local time as the other lines give it: the ISO text without its fraction and zone.
    std::string since = str(f["since"]).substr(0, 19);
    if (since.size() > 10 && since[10] == 'T') since[10] = ' ';
    put(out, "protection: FAILING: %s since %s: %s\n", str(f["what"]).c_str(), since.c_str(),
        str(f["reason"]).c_str());
  } else {
    put(out, "protection: %s\n", str(j["protection"]).c_str());
  }
  for (const auto& w : j["protection_warnings"]) put(out, "  warning: %s\n", str(w).c_str());
  return out;
}

}  // namespace

std::string status_text(const StatusAnswer& a) {
  const json& j = a.j;
  std::string out;
  put(out, "configuration: %s\n", str(j["configuration"]["path"]).c_str());
  if (!j["configuration"]["refused"].is_null())
    put(out, "  refused on disk: %s\n  (the running agent keeps the configuration it took; `corvane-agent check` says more)\n",
                str(j["configuration"]["refused"]).c_str());
  put(out, "plug-in: %s\n", str(j["plugin"], "(none)").c_str());
  if (!j["running"].get<bool>()) put(out, "agent: not running\n");
  else if (j["pid"].is_null()) put(out, "agent: running (pid unknown)\n");
  else {
    std::string l = "agent: running, pid " + std::to_string(j["pid"].get<int>());
    if (!j["since"].is_null()) l += ", since " + str(j["since"]);
    if (j["restarts"].is_number() && j["restarts"].get<int>() > 0)
      l += ", restarted itself " + std::to_string(j["restarts"].get<int>()) + " time(s), last because " +
           str(j["last_restart"]);
    put(out, "%s\n", l.c_str());
  }
  put(out, "%s", protection_text(j).c_str());
  if (j["policy"].is_null()) put(out, "policy in force: none for function %d\n", kPluginFunction);
  else
    put(out, "policy in force: %s \"%s\"\n", str(j["policy"]["id"]).c_str(),
                one_line(str(j["policy"]["text"])).c_str());
  for (const auto& w : j["policy_warnings"]) put(out, "  warning: %s\n", str(w).c_str());
  if (!j["last_refused_configuration"].is_null())
    put(out, "last configuration refused: %s\n", str(j["last_refused_configuration"]).c_str());
  const json& ms = j["management_server"];
  put(out, "management server: %s %s\n", str(ms["url"], "(none)").c_str(),
              ms["online"].get<bool>() ? "online" : ("offline (" + str(ms["why"]) + ")").c_str());
  const std::string marker = str(j["adapter_block"]["marker"]);
  put(out, "adapter block marker: %s\n",
              marker == "present" ? ("present since " + str(j["adapter_block"]["since"])).c_str()
              : marker == "absent" ? "absent"
                                   : "unknown (registry store unreadable)");
  const json& drop = j["ip_drop"];
  std::string dtext = !drop["table"].get<bool>() ? "none" : !drop["in_force"].get<bool>() ? "not in force" : "in force";
  if (drop["lifts_in_s"].is_number())
    dtext += ", lifts by itself in " + duration_words(static_cast<std::int64_t>(drop["lifts_in_s"].get<double>()));
  put(out, "IP drop (table inet %s): %s\n", kBlockTable, dtext.c_str());
  put(out, "links:");
  for (const auto& l : j["links"]) put(out, " %s %s", str(l["name"]).c_str(), l["up"].get<bool>() ? "up" : "down");
  put(out, "\n");
  out += undelivered_line(j);
  if (j["delivered_reports"].is_null()) put(out, "delivered reports: unknown\n");
  else put(out, "delivered reports: %u\n", j["delivered_reports"].get<unsigned>());
  out += a.destinations;
  put(out, "last alarms:\n");
  for (const auto& al : j["last_alarms"])
    put(out, "  %s %s: %s\n", str(al["time"], "?").c_str(), str(al["type"]).c_str(), str(al["message"]).c_str());
  return out;
}

}  // namespace corvane
