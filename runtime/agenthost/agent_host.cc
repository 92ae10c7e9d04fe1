#include "runtime/agenthost/agent_host.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/HDataCenter.h"
#include "runtime/agenthost/config/policy_check.h"
#include "runtime/agenthost/delivery/destinations.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/record_words.h"
#include "runtime/agenthost/protection/checkin_note.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/service/identity.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/agenthost/service/split_text.h"

namespace corvane {

// m_log is declared before m_warn and so is already set when m_warn falls back to it; the
// parameter log has been moved from by then.
AgentHost::AgentHost(const AgentConfig& cfg, AlarmCenter& alarms, LogFn log, NowFn now, LogFn warn)
    : m_cfg(cfg),
      m_alarms(alarms),
      m_log(std::move(log)),
      m_warn(warn ? std::move(warn) : m_log),
      m_now(std::move(now)),
      m_net([mark = cfg.folders.probe_mark](int value, std::string* err) {
        // The mark is copied at construction, so update() does not change it. The cast relies on
        // network_control() having refused negative values.
        return value == 0 ? nft_release(err) : nft_block(static_cast<unsigned>(value), mark, err);
      }) {}

// Members go in reverse order of declaration, so m_history would be destroyed before m_delivery,
// whose callback writes to it.
AgentHost::~AgentHost() { stop_delivery(); }

void AgentHost::update(const AgentConfig& cfg) {
  std::lock_guard<std::mutex> lk(m_mu);
  static_cast<ReloadSettings&>(m_cfg) = cfg;
}

bool AgentHost::open_history(const std::string& path, std::string* why) {
  // A plain bool that delivered() reads, so the history is to be opened before start_delivery().
  m_history_open = m_history.open(path, why);
  return m_history_open;
}

bool AgentHost::open_outbox(const std::string& path, std::string* why) {
  std::vector<std::unique_ptr<ReportSink>> sinks;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    sinks = make_destinations(m_cfg);
  }
  if (m_cfg.sinks.journal && !journal_in_use(m_cfg.sinks))
    m_log(std::string("journal: journald is not running here (") + kJournalSocket +
          " is absent): no journal destination ([sinks] journal = \"auto\")");
  return open_outbox(path, std::move(sinks), why);
}

bool AgentHost::open_outbox(const std::string& path, std::vector<std::unique_ptr<ReportSink>> sinks,
                            std::string* why) {
  if (sinks.empty()) {
    if (why) *why = "no report destination is configured";
    return false;
  }
  // The outbox keeps which kinds each destination sends, so that what it counts as owed
  // is what will be sent. The sinks live in the delivery, which goes before the outbox.
  std::string record;
  const std::vector<OutboxDestination> dests = outbox_destinations(sinks, record);
  auto box = std::make_unique<Outbox>();
  OutboxLimits limits{m_cfg.sinks.outbox_max_entries, m_cfg.sinks.outbox_max_bytes};
  std::vector<LeftEntry> left;
  if (!box->open(path, dests, limits, why, &left)) return false;
  m_record = record;
  const RetryTimes retry{m_cfg.sinks.retry_first_s * 1000LL, m_cfg.sinks.retry_max_s * 1000LL};
  m_delivery = std::make_unique<Delivery>(
      *box, std::move(sinks), retry, m_log, m_warn,
      [this](const std::vector<OutboxEntry>& gone) {
        if (m_record.empty()) delivered(gone);
      },
      m_now);
  m_delivery->on_acknowledged([this](const ReportSink& sink, const std::vector<OutboxEntry>& got) {
    // delivered() keeps the incidents of what the server acknowledged.
    if (!m_record.empty() && sink.name() == m_record) delivered(got);
  });
  m_outbox = std::move(box);
  take_left(left);
  return true;
}

void AgentHost::start_delivery() {
  if (m_delivery) m_delivery->start();
}

void AgentHost::stop_delivery() {
  if (m_delivery) m_delivery->stop();
}

void AgentHost::retry_now() {
  if (m_delivery) m_delivery->retry_now();
}

// The record of delivery has the reports (see open_outbox): they go to the local history.
void AgentHost::delivered(const std::vector<OutboxEntry>& gone) {
  if (!m_history_open) return;
  std::int64_t max_age_ms, max_count;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    max_age_ms = static_cast<std::int64_t>(m_cfg.history_max_age_days) * 86400000;
    max_count = m_cfg.history_max_count;
  }
  const std::int64_t now = m_now();
  // What a full disk kept out of the history goes in first, in order.
  std::lock_guard<std::mutex> lk(m_unsaved_mu);
  const bool behind = !m_history_unsaved.empty();
  for (const OutboxEntry& e : gone)
    if (e.kind == event_kind::incident) {
      m_history_unsaved.push_back(e);
      m_history_unsaved.back().received_ms = now;  // when it was delivered, from here on
    }
  size_t written = 0;
  while (written < m_history_unsaved.size()) {
    const OutboxEntry& e = m_history_unsaved[written];
    if (!m_history.add(e.received_ms, e.plug, e.cata, e.body)) break;
    ++written;
  }
  m_history_unsaved.erase(m_history_unsaved.begin(), m_history_unsaved.begin() + static_cast<std::ptrdiff_t>(written));
  if (!m_history_unsaved.empty() && !behind)
    m_warn("delivered reports are not written to the local history yet (kept until it can be written)");
  if (m_history_unsaved.empty() && behind) m_log("delivered reports are written to the local history again");
  if (written) m_history.prune(now - max_age_ms, max_count);
}

std::int64_t AgentHost::record_event(const std::string& kind, const std::string& message,
                                     const std::vector<std::pair<std::string, std::string>>& fields,
                                     const std::string& id, std::string* why_not) {
  if (!m_outbox) {
    if (why_not) *why_not = "no report destination is configured";
    return 0;
  }
  nlohmann::json body = nlohmann::json::object();
  body["message"] = message;
  for (const auto& [k, v] : fields) body[k] = v;
  const std::string host = full_host_name();
  {
    std::lock_guard<std::mutex> lk(m_mu);
    body["agent"] = {{"agent_id", m_cfg.agent_id.empty() ? default_agent_id() : m_cfg.agent_id},
                     {"agent_title", m_cfg.agent_title},
                     {"host_name", host}};
  }
  OutboxEntry e;
  e.id = id;
  e.kind = kind;
  e.received_ms = m_now();
  e.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string why;
  if (!m_outbox->add(e, &why)) {
    refused("event \"" + kind + "\" not handed on: " + why);
    if (why_not) *why_not = why;
    return 0;
  }
  taken();
  m_delivery->wake();
  return e.seq;
}

void AgentHost::observe_marker(pal::RegStatus marker) {
  if (marker == pal::RegStatus::error) return;  // says nothing either way
  const int now = marker == pal::RegStatus::found ? 1 : 0;
  const int was = m_marker;
  m_marker = now;
  if (was < 0 || was == now) return;
  if (now) {
    record_event(event_kind::block_begun, "every network adapter is disabled until an administrator checks in",
                 {{"block_kind", "card"}});
  } else {
    std::string data_dir;
    {
      std::lock_guard<std::mutex> lk(m_mu);
      data_dir = m_cfg.folders.data_dir;
    }
    const std::optional<CheckinNote> note = take_checkin_note(data_dir, m_now());
    record_event(event_kind::checkin, checkin_message(note), checkin_fields(note));
    record_event(event_kind::block_lifted, "the adapter block is lifted", {{"block_kind", "card"}});
  }
}

void AgentHost::set_net_control(NetControlFn fn) {
  std::lock_guard<std::mutex> lk(m_mu);
  m_net = std::move(fn);
}

int AgentHost::policies(std::vector<pal::PolicyEntry>& out) {
  std::lock_guard<std::mutex> lk(m_mu);
  out = m_cfg.policies;
  return 0;
}

std::string AgentHost::alarm_msg(const std::string& pid) {
  std::lock_guard<std::mutex> lk(m_mu);
  auto it = m_cfg.alarm_texts.find(pid);
  return it == m_cfg.alarm_texts.end() ? std::string() : it->second;
}

std::string AgentHost::language_text(int id) {
  std::lock_guard<std::mutex> lk(m_mu);
  auto it = m_cfg.language.find(id);
  return it == m_cfg.language.end() ? std::string() : it->second;
}

void AgentHost::pop_alarm_message(const std::string& message, const std::string& title,
                                  const std::string& kind) {
  m_alarms.pop_alarm(m_now(), message, title, kind);
  // The summary puts the title in front only when there is one; the fields carry title and text
  // separately and unaltered.
  record_event(event_kind::alarm, "alarm shown: " + one_line(title.empty() ? message : title + ": " + message),
               {{"alarm_kind", kind}, {"title", title}, {"text", message}});
}
void AgentHost::pmm_set_repop(const std::string& kind) { m_alarms.set_repop(m_now(), kind); }
void AgentHost::pmm_cancel_repop(const std::string& kind) { m_alarms.cancel_repop(kind); }
void AgentHost::pmm_set_cannot_close(const std::string& kind) { m_alarms.set_cannot_close(kind); }
void AgentHost::pmm_set_can_close(const std::string& kind) { m_alarms.set_can_close(kind); }
void AgentHost::pop_msg(const std::string& message, const std::string& kind) {
  m_alarms.pop_notice(m_now(), message, kind);
}

int AgentHost::network_control(int value, int mode, const std::string& text) {
  (void)text;
  NetControlFn fn;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    fn = m_net;
  }
  if (value < 0) {
    m_warn("network control: refused value " + std::to_string(value));
    return -1;
  }
  std::string err;
  int rc = fn(value, &err);
  if (rc == 0) {
    if (m_ip_drop.load() == (value != 0) || !journal_has_events())
      m_log(value ? "network control: all IP traffic but loopback dropped for " + duration_words(value) +
                        " (mode " + std::to_string(mode) + ")"
                  : "network control: IP traffic let through");
    // The plug-in repeats a drop while it holds and lets through after every clean pass:
    // only the changes are events.
    const bool was = m_ip_drop.exchange(value != 0);
    if (!was && value)
      record_event(event_kind::block_begun, "all IP traffic but loopback dropped for " + duration_words(value),
                   {{"block_kind", "ip"}, {"duration_s", std::to_string(value)}});
    else if (was && !value)
      record_event(event_kind::block_lifted, "the IP drop is lifted", {{"block_kind", "ip"}});
    if (value) block_applied(BlockMeans::ip_drop);
  } else if (value) {
    block_failed(BlockMeans::ip_drop, err);
  } else {
    m_warn("network control " + std::to_string(value) + " failed: " + err);
  }
  return rc;
}

int AgentHost::report_to_core(const std::string& plug_name, const std::string& cata_name,
                              const std::vector<UnauthorizedAccessReport_Local>& report,
                              int reserved, int& status) {
  std::vector<RecordFields> records;
  records.reserve(report.size());
  for (const auto& r : report) {
    RecordFields f;
    f.pid = r.mstr_pid.get_str();
    f.user = r.mstr_user.get_str();
    f.function = r.mi_function;
    f.time = r.mi_time;
    f.flag = r.mb_flag;
    f.evidence = r.mstr_evidence.get_str();
    f.offline = r.mi_offline;
    f.level = r.mi_level;
    records.push_back(std::move(f));
  }
  return deliver(plug_name, cata_name, records, reserved, status);
}

// The block kind ("card", "ip", "no") of a policy's text, when the store holds it.
std::string AgentHost::block_kind_of(const std::string& pid) const {
  // Takes no lock itself: deliver() calls it with m_mu held, and locking this mutex again would
  // deadlock.
  for (const pal::PolicyEntry& p : m_cfg.policies) {
    if (p.pid != pid) continue;
    auto it = p.settings.find(kPluginFunction);
    // A matching policy without this setting ends the search; one whose setting has no block piece
    // lets it go on to a later entry with the same pid.
    if (it == p.settings.end()) return "";
    for (const std::string& piece : split_text(it->second, ",")) {
      const auto kv = split_text(piece, "=");
      // A setting "a=1,block=ip" gives "ip"; pieces that do not split into exactly two parts are
      // passed over.
      if (kv.size() == 2 && kv[0] == "block") return kv[1];
    }
  }
  return "";
}

int AgentHost::deliver(const std::string& plug_name, const std::string& cata_name,
                       const std::vector<RecordFields>& records, int reserved, int& status) {
  if (!m_outbox) {
    // Refused: the plug-in keeps the report in its own queue and offers it again.
    status = 1;
    m_warn("report of " + std::to_string(records.size()) + " record(s) not taken: no report destination is configured");
    return 0;
  }
  Identity who;
  const std::string host = full_host_name();
  {
    std::lock_guard<std::mutex> lk(m_mu);
    who = Identity{m_cfg.user_name, m_cfg.agent_server, m_cfg.agent_title, m_cfg.agent_id, host, m_now(),
                   new_report_id(), records.empty() ? "" : block_kind_of(records.front().pid), "", Trigger{}};
    if (who.agent_id.empty()) who.agent_id = default_agent_id();
  }
  // Without a configured user, the person at the machine's seat.
  who.user_source = who.user_name.empty() ? "" : "configuration";
  if (who.user_name.empty()) {
    who.user_name = seat_user();
    if (!who.user_name.empty()) who.user_source = "seat0";
  }
  who.trigger = m_triggers.take();
  OutboxEntry e;
  e.id = who.report_id;
  e.kind = event_kind::incident;
  e.received_ms = who.received_ms;
  e.plug = plug_name;
  e.cata = cata_name;
  e.body = report_json(plug_name, cata_name, reserved, who, records);
  std::string why;
  if (!m_outbox->add(e, &why)) {
    status = 1;
    refused("report of " + std::to_string(records.size()) + " record(s) not taken, the plug-in keeps it: " + why);
    return 0;
  }
  taken();
  status = 0;
  m_delivery->wake();
  return 0;
}

bool AgentHost::journal_has_events() const {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_outbox && journal_in_use(m_cfg.sinks) && stderr_is_journal();
}

std::string AgentHost::user_name() {
  std::lock_guard<std::mutex> lk(m_mu);
  // Returns a copy made under the lock, which a later update() cannot change.
  return m_cfg.user_name;
}
std::string AgentHost::agent_server() {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_cfg.agent_server;
}
std::string AgentHost::agent_title() {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_cfg.agent_title;
}

}  // namespace corvane
