// What `status` tells, gathered: the running agent's own state file, the configuration as
// taken from disk, the system's blocks and links, the outbox and the alarm log. A file
// refused on disk never hides the agent that runs: that agent still holds the configuration
// it took. Nothing here is text for the reader: status_text and status_json make that.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <vector>

#include "agent/commands.h"
#include "agent/status_report.h"
#include "audit/HAuditArchive.h"
#include "platform/HArchive.h"
#include "runtime/agenthost/alarms/alarm_line.h"
#include "runtime/agenthost/config/acceptance.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/history.h"
#include "runtime/agenthost/protection/unblock.h"
#include "runtime/agenthost/server/client.h"
#include "runtime/agenthost/service/lock.h"
#include "runtime/agenthost/service/state.h"

namespace corvane {

namespace {

// Reads the whole file but holds no more than n + 1 lines at a time. The result is oldest first,
// and empty when the file cannot be opened.
std::vector<std::string> tail_lines(const std::string& path, size_t n) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string l; std::getline(in, l);) {
    all.push_back(l);
    if (all.size() > n) all.erase(all.begin());
  }
  return all;
}

std::vector<LinkState> links_now(pal::Os& os) {
  std::vector<pal::Adapter> adapters;
  std::vector<LinkState> out;
  if (os.adapters(adapters) != 0) return out;
  for (const auto& a : adapters) out.push_back({a.name, a.up});
  std::sort(out.begin(), out.end(), [](const LinkState& a, const LinkState& b) { return a.name < b.name; });
  return out;
}

// The plug-in's archive of incidents not yet taken, read through the Os given as the plug-in
// reads it: none without one, unknown when it cannot be read.
std::optional<std::int64_t> pending_reports(pal::Os& os, const std::string& exe_dir) {
  const std::string arc_path = exe_dir + "/" + audit_archive_path('/');
  std::string bytes;
  const int err = os.read_file(arc_path, HArchiveFile::kLargestFile, bytes);
  if (err == ENOENT || err == ENOTDIR) return 0;
  if (err != 0) return std::nullopt;
  std::vector<std::uint8_t> image;
  if (HArchiveFile::decode_file({bytes.begin(), bytes.end()}, kAuditArchiveVersion, image) != 0)
    return std::nullopt;
  HArchiveMem arc;
  arc.begin_read(std::move(image));
  int pending = 0;
  arc.read_basic(pending);
  return pending;
}

// The outbox's incidents some destination still owes, and each destination's state: 0
// and none without an outbox.
void gather_outbox(const std::string& data_dir, StatusReport& r) {
  const std::string path = data_dir + "/outbox.db";
  r.outbox_reports = 0;
  if (::access(path.c_str(), F_OK) != 0) return;
  Outbox box;
  if (!box.open_read(path)) {
    r.outbox_reports.reset();
    return;
  }
  const std::int64_t n = box.waiting(event_kind::incident);
  r.outbox_reports = n < 0 ? std::nullopt : std::optional<std::int64_t>(n);
  std::vector<DestinationState> dests;
  if (box.destinations(dests)) r.destinations = std::move(dests);
}

std::optional<std::int64_t> delivered_reports(const std::string& data_dir) {
  const std::string db = data_dir + "/reports.db";
  if (::access(db.c_str(), F_OK) != 0) return 0;
  ReportHistory h;
  std::vector<HistoryRow> rows;
  if (!h.open_read(db) || !h.list(rows)) return std::nullopt;
  return static_cast<std::int64_t>(rows.size());
}

// The block the running agent cannot apply, which outweighs every other protection state
// but a restart; and the start's findings that do not stop a block.
void gather_failure(StatusReport& r, const AgentState* st) {
  r.protection_warnings = st ? st->means_warnings : std::vector<std::string>{};
  if (!st || st->failing_what.empty() || r.protection == Protection::restarting) return;
  r.protection = Protection::failing;
  r.failure = ProtectionFailure{st->failing_what, st->failing_since_ms, st->failing_reason, st->failing_refused};
}

}  // namespace

StatusSources system_status_sources(pal::Os& os) {
  return {os, [] { return nft_state(); },
          [](const AgentConfig& cfg, std::string* why) { return MgmtClient(cfg).online(why); }};
}

StatusReport gather_status(const TakenConfig& t, const StatusSources& from) {
  StatusReport r;
  const AgentConfig& cfg = t.cfg;
  const PolicyVerdict& v = t.verdict;
  const auto& f = cfg.folders;
  r.config_path = t.path;
  r.config_refused = accept_config(t, Stage::status).refusal;

  const int holder = lock_holder(f.data_dir);
  AgentState st;
  r.running = holder != 0;
  const bool have_state = read_state(f.data_dir, st) && r.running && (holder < 0 || st.pid == holder);
  r.pid = holder > 0 ? holder : 0;
  if (have_state) {
    if (st.since_ms) r.since_ms = st.since_ms;
    r.restarts = st.restarts;
    r.last_restart = st.last_restart;
    r.last_refused_configuration = st.refused;
  }
  // The running agent's plug-in, server and policy are the ones it took; the file's only
  // when none runs (or it has not told yet).
  const bool from_agent = have_state && !st.plugin.empty();
  r.plugin = from_agent ? st.plugin : cfg.plugin_path;
  r.server_url = from_agent ? st.server_url : cfg.server_url;
  if (have_state) {
    if (!st.policy_id.empty()) r.policy = PolicyInForce{st.policy_id, st.policy_text};
    r.policy_warnings = st.warnings;
  } else {
    if (v.has_policy) r.policy = PolicyInForce{v.policy_id, v.text};
    r.policy_warnings = v.warnings;
  }

  std::string marker;
  const pal::RegStatus marker_st = from.os.reg_get(kAgentKey, kMarkerName, marker);
  r.marker = marker_st == pal::RegStatus::found    ? MarkerState::present
             : marker_st == pal::RegStatus::absent ? MarkerState::absent
                                                   : MarkerState::unknown;
  if (r.marker == MarkerState::present) r.marker_since = marker;
  const BlockState nft = from.ip_drop();
  r.drop_table = nft.table;
  r.drop_in_force = nft.active;
  if (const double left = nft.active ? nft_duration_s(nft.expires) : -1; left >= 0) r.drop_lifts_in_s = left;
  r.links = links_now(from.os);

  if (!r.running) r.protection = Protection::not_running;
  else if (have_state && st.protection == protection_word(Protection::restarting)) r.protection = Protection::restarting;
  else if (r.marker == MarkerState::present) r.protection = Protection::adapter_block;
  else if (nft.active) r.protection = Protection::ip_drop;
  else if (have_state && !st.protection.empty()) {
    r.protection = protection_of_word(st.protection);
    if (r.protection == Protection::other) r.protection_said = st.protection;
  } else r.protection = Protection::starting;
  gather_failure(r, have_state ? &st : nullptr);

  if (r.server_url.empty()) {
    r.server_why = "no management server configured";
  } else {
    AgentConfig asked = cfg;  // the file's proxy and time-out, the running agent's server
    asked.server_url = r.server_url;
    r.server_online = from.server_online(asked, &r.server_why);
    if (r.server_online) r.server_why.clear();
  }
  r.pending_reports = pending_reports(from.os, f.exe_dir);
  gather_outbox(f.data_dir, r);
  r.delivered_reports = delivered_reports(f.data_dir);
  for (const auto& l : tail_lines(f.log_dir + "/alarms.log", 10))
    if (auto a = decode_alarm_line(l)) r.last_alarms.push_back(std::move(*a));
  return r;
}

std::optional<std::int64_t> StatusReport::undelivered_reports() const {
  if (!pending_reports || !outbox_reports) return std::nullopt;
  return *pending_reports + *outbox_reports;
}

}  // namespace corvane
