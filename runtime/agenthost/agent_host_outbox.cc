// The host's side of the outbox's destinations: which one the history follows, what leaves
// when they change (at the start or on a reload), and refusals said once a spell.
#include <nlohmann/json.hpp>

#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/destinations.h"
#include "runtime/agenthost/delivery/event_text.h"

namespace corvane {

namespace {
std::string names_text(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}
}  // namespace

std::vector<OutboxDestination> AgentHost::outbox_destinations(const std::vector<std::unique_ptr<ReportSink>>& sinks,
                                                              std::string& record) {
  // The management server is the record of delivery: an incident it took is in the local
  // history whatever the journal or the collector do; without one, once every destination has it.
  std::vector<OutboxDestination> dests;
  record.clear();
  for (const auto& s : sinks) {
    const ReportSink* p = s.get();
    dests.emplace_back(p->name(), [p](const std::string& kind) { return p->takes(kind); });
    if (record.empty() && dynamic_cast<const ServerSink*>(p)) record = p->name();
  }
  return dests;
}

void AgentHost::take_left(const std::vector<LeftEntry>& left) {
  // Each said, up to a few; the rest in one line, so that a long outage leaves no flood.
  constexpr size_t kSaid = 10;
  std::vector<OutboxEntry> to_history;
  size_t said = 0, unsaid = 0;
  for (const LeftEntry& l : left) {
    const OutboxEntry& e = l.entry;
    if (!l.never_sent_to.empty() && said < kSaid) {
      ++said;
      m_warn(e.kind + " " + e.id + " let go undelivered to " + names_text(l.never_sent_to) +
             " (no longer configured); " +
             (l.acknowledged_by.empty() ? std::string("no destination had it")
                                        : "delivered to " + names_text(l.acknowledged_by)));
    } else if (!l.never_sent_to.empty()) {
      ++unsaid;
    }
    // The server's acknowledgement put it in the history already.
    bool recorded = false;
    for (const auto& n : l.acknowledged_by) recorded = recorded || (!m_record.empty() && n == m_record);
    if (!recorded) to_history.push_back(e);
  }
  if (unsaid)
    m_warn(std::to_string(unsaid) + " more entries let go undelivered to destinations no longer configured (" +
           "corvane-agent reports lists the incidents among them)");
  if (!to_history.empty()) delivered(to_history);
}

bool AgentHost::change_destinations(const AgentConfig& cfg, std::string* why) {
  if (!m_outbox || !m_delivery) {
    if (why) *why = "no outbox is open (it opens at the next start)";
    return false;
  }
  std::vector<std::unique_ptr<ReportSink>> sinks;
  {
    // The server's own settings take effect at the next start; [sinks] now.
    std::lock_guard<std::mutex> lk(m_mu);
    AgentConfig merged = m_cfg;
    merged.sinks = cfg.sinks;
    sinks = make_destinations(merged);
  }
  const RetryTimes retry{cfg.sinks.retry_first_s * 1000LL, cfg.sinks.retry_max_s * 1000LL};
  if (!change_destinations(std::move(sinks), why, &retry)) return false;
  m_outbox->set_limits({cfg.sinks.outbox_max_entries, cfg.sinks.outbox_max_bytes});
  std::lock_guard<std::mutex> lk(m_mu);
  m_cfg.sinks = cfg.sinks;
  return true;
}

bool AgentHost::change_destinations(std::vector<std::unique_ptr<ReportSink>> sinks, std::string* why,
                                    const RetryTimes* retry) {
  if (!m_outbox || !m_delivery) {
    if (why) *why = "no outbox is open (it opens at the next start)";
    return false;
  }
  if (sinks.empty()) {
    if (why) *why = "no report destination would be left";
    return false;
  }
  std::string record;
  const std::vector<OutboxDestination> dests = outbox_destinations(sinks, record);
  // Nothing is delivered while the destinations change; what arrives meanwhile waits.
  m_delivery->stop();
  std::vector<LeftEntry> left;
  const bool ok = m_outbox->change_destinations(dests, &left, why);
  if (ok) {
    m_record = record;
    m_delivery->set_sinks(std::move(sinks), retry ? *retry : m_delivery->retry_times());
  }
  m_delivery->start();
  if (ok) take_left(left);
  return ok;
}

std::vector<std::string> AgentHost::destination_names() const {
  return m_delivery ? m_delivery->names() : std::vector<std::string>();
}

// Said once a spell, whatever the reason (a full disk moves from one to another), with a
// notice when entries are taken again.
void AgentHost::refused(const std::string& line) {
  if (m_outbox_refusing.failed("the outbox refuses entries")) m_warn(line);
}

void AgentHost::taken() {
  if (const std::string again = m_outbox_refusing.succeeded("outbox: taking entries"); !again.empty()) m_log(again);
}

}  // namespace corvane
