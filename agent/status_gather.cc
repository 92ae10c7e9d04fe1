// What `status` tells, gathered: the running agent's own state file, the configuration on
// disk, the system's blocks and links, the outbox and the alarm log. A file refused on disk
// never hides the agent that runs: that agent still holds the configuration it took.
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>


#include <fstream>
#include <map>
#include <vector>

#include "agent/commands.h"
#include "agent/status_view.h"
#include "platform/HArchive.h"
#include "runtime/agenthost/config/acceptance.h"
#include "runtime/agenthost/config/policy_check.h"
#include "runtime/agenthost/delivery/history.h"
#include "runtime/agenthost/delivery/outbox_view.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/protection/unblock.h"
#include "runtime/agenthost/server/client.h"
#include "runtime/agenthost/service/lock.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/agenthost/service/state.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os.h"

namespace corvane {

namespace {

using nlohmann::json;

json text_or_null(const std::string& s) { return s.empty() ? json() : json(s); }

// One line of the alarm log as an object; null when it is not one.
json alarm_object(const std::string& l) {
  if (l.size() < 21) return json();
  const std::int64_t at = parse_local_time(l.substr(0, 19));
  const std::string rest = l.substr(20);
  const bool notice = rest.rfind("NOTICE ", 0) == 0;
  if (!notice && rest.rfind("ALARM ", 0) != 0) return json();
  auto field = [&](const std::string& name, const std::string& until) -> json {
    const auto p = rest.find(" " + name + "=\"");
    if (p == std::string::npos) return json();
    const auto from = p + name.size() + 3;
    const auto e = until.empty() ? rest.rfind('"') : rest.find(until, from);
    return e == std::string::npos || e < from ? json() : json(rest.substr(from, e - from));
  };
  std::string kind;
  if (auto k = rest.find(" kind="); k != std::string::npos) kind = rest.substr(k + 6, rest.find(' ', k + 6) - (k + 6));
  const json message = field("message", "");
  return {{"time", at < 0 ? json() : json(iso_time(at))},
          {"type", notice ? "notice" : "alarm"},
          {"kind", kind},
          {"title", field("title", "\" message=\"")},
          {"message", message.is_null() ? json("") : message},
          {"repop", rest.find(" repop ") != std::string::npos},
          {"cannot_close", rest.find(" cannot-close ") != std::string::npos}};
}

std::vector<std::string> tail_lines(const std::string& path, size_t n) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string l; std::getline(in, l);) {
    all.push_back(l);
    if (all.size() > n) all.erase(all.begin());
  }
  return all;
}

json links_now() {
  json out = json::array();
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return out;
  std::map<std::string, bool> links;
  for (ifaddrs* p = ifa; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET) links[p->ifa_name] = p->ifa_flags & IFF_UP;
  ::freeifaddrs(ifa);
  for (const auto& [name, up] : links) out.push_back({{"name", name}, {"up", up}});
  return out;
}

json pending_reports(const std::string& exe_dir) {
  const std::string arc_path = exe_dir + "/arc_file/his_una_outnet";
  if (::access(arc_path.c_str(), F_OK) != 0) return 0;
  HArchiveFile arc;
  arc.set_name(HString(arc_path.c_str()));
  arc.set_version(173);
  int pending = 0;
  if (arc.prepare_read() != 0) return json();
  arc.read_basic(pending);
  arc.commit_read();
  return pending;
}

// What some destination still waits for: the plug-in's queue and the outbox's incidents owed;
// unknown when either cannot be read.
json undelivered_total(const json& plugin_queue, const json& outbox) {
  if (!plugin_queue.is_number() || !outbox.is_number()) return json();
  return plugin_queue.get<std::int64_t>() + outbox.get<std::int64_t>();
}

// The block the running agent cannot apply, which outweighs every other protection state
// but a restart; and the start's findings that do not stop a block.
void gather_failure(json& j, const AgentState* st) {
  j["protection_failure"] = json();
  j["protection_warnings"] = st ? json(st->means_warnings) : json::array();
  if (!st || st->failing_what.empty() || j["protection"] == "restarting") return;
  j["protection"] = "failing";
  j["protection_failure"] = {{"what", st->failing_what},
                             {"since", iso_time(st->failing_since_ms)},
                             {"reason", st->failing_reason},
                             {"refused_attempts", st->failing_refused}};
}

}  // namespace

StatusAnswer gather_status(const Args& args) {
  StatusAnswer a;
  json& j = a.j;
  // The folders as check and a start judge them, as root.
  TakenConfig t = take_config(args.config, take_options(Stage::status, args.plugin, ::geteuid() == 0));
  AgentConfig& cfg = t.cfg;
  const std::string refused = accept_config(t, Stage::status).refusal;
  const PolicyVerdict& v = t.verdict;
  cfg.folders.registry_read_only = true;  // a query: no store made where none is
  const auto& f = cfg.folders;
  pal::install_os(pal::make_linux_os(f).release());
  j["configuration"] = {{"path", args.config}, {"refused", text_or_null(refused)}};

  const int holder = lock_holder(f.data_dir);
  AgentState st;
  const bool running = holder != 0;
  const bool have_state = read_state(f.data_dir, st) && running && (holder < 0 || st.pid == holder);
  j["running"] = running;
  j["pid"] = holder > 0 ? json(holder) : json();
  j["since"] = have_state && st.since_ms ? json(iso_time(st.since_ms)) : json();
  j["restarts"] = have_state ? json(st.restarts) : json();
  j["last_restart"] = have_state ? text_or_null(st.last_restart) : json();
  j["last_refused_configuration"] = have_state ? text_or_null(st.refused) : json();
  // The running agent's plug-in, server and policy are the ones it took; the file's only
  // when none runs (or it has not told yet).
  const bool from_agent = have_state && !st.plugin.empty();
  const std::string plugin = from_agent ? st.plugin : cfg.plugin_path;
  const std::string server = from_agent ? st.server_url : cfg.server_url;
  j["plugin"] = text_or_null(plugin);
  if (have_state) {
    j["policy"] = st.policy_id.empty() ? json() : json{{"id", st.policy_id}, {"text", st.policy_text}};
    j["policy_warnings"] = st.warnings;
  } else {
    j["policy"] = v.has_policy ? json{{"id", v.policy_id}, {"text", v.text}} : json();
    j["policy_warnings"] = v.warnings;
  }

  std::string marker;
  const pal::RegStatus marker_st = read_marker(&marker);
  const bool marked = marker_st == pal::RegStatus::found;
  j["adapter_block"] = {{"marker", marked                                ? "present"
                                   : marker_st == pal::RegStatus::absent ? "absent"
                                                                         : "unknown"},
                        {"since", marked ? text_or_null(one_line(marker)) : json()}};
  const BlockState nft = nft_state();
  const double left = nft.active ? nft_duration_s(nft.expires) : -1;
  j["ip_drop"] = {{"table", nft.table}, {"in_force", nft.active}, {"lifts_in_s", left < 0 ? json() : json(left)}};
  j["links"] = links_now();

  std::string protection;
  if (!running) protection = "not running";
  else if (have_state && st.protection == "restarting") protection = "restarting";
  else if (marked) protection = "holding an adapter block";
  else if (nft.active) protection = "holding an IP drop";
  else protection = have_state && !st.protection.empty() ? st.protection : "starting";
  j["protection"] = protection;
  gather_failure(j, have_state ? &st : nullptr);

  if (server.empty()) {
    j["management_server"] = {{"url", nullptr}, {"online", false}, {"why", "no management server configured"}};
  } else {
    AgentConfig asked = cfg;  // the file's proxy and time-out, the running agent's server
    asked.server_url = server;
    MgmtClient client(asked);
    std::string swhy;
    const bool up = client.online(&swhy);
    j["management_server"] = {{"url", server}, {"online", up}, {"why", up ? json() : json(swhy)}};
  }
  j["pending_reports"] = pending_reports(f.exe_dir);
  j["outbox_reports"] = undelivered_incidents_json(f.data_dir);
  j["undelivered_reports"] = undelivered_total(j["pending_reports"], j["outbox_reports"]);
  ReportHistory h;
  std::vector<HistoryRow> rows;
  const std::string db = f.data_dir + "/reports.db";
  j["delivered_reports"] = ::access(db.c_str(), F_OK) != 0                 ? json(0)
                           : h.open_read(db) && h.list(rows) ? json(rows.size()) : json();
  // Each report destination's queue and its last failure, from the outbox.
  const json dests = destinations_json(f.data_dir);
  j["report_destinations"] = json();
  if (dests.is_array()) {
    j["report_destinations"] = json::array();
    for (const auto& d : dests)
      j["report_destinations"].push_back(
          {{"name", d["name"]},
           {"pending", d["pending"]},
           {"delivered", d["delivered"]},
           {"failures", d["failures"]},
           {"last_error", d["last_error"]},
           {"last_error_at", d["last_error_ms"].is_number() ? json(iso_time(d["last_error_ms"].get<std::int64_t>())) : json()},
           {"failing_since", d["failing_since_ms"].is_number() ? json(iso_time(d["failing_since_ms"].get<std::int64_t>())) : json()}});
  }
  a.destinations = destinations_text(dests);
  json alarms = json::array();
  for (const auto& l : tail_lines(f.log_dir + "/alarms.log", 10))
    if (json a = alarm_object(l); !a.is_null()) alarms.push_back(a);
  j["last_alarms"] = alarms;
  return a;
}

}  // namespace corvane
