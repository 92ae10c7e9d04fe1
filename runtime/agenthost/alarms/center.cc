#include "runtime/agenthost/alarms/center.h"

namespace corvane {

AlarmCenter::AlarmCenter(std::int64_t repop_period_ms, std::size_t keep)
    : m_period_ms(repop_period_ms > 0 ? repop_period_ms : 1), m_keep(keep ? keep : 1) {}

void AlarmCenter::add_sink(Sink sink) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  m_sinks.push_back(std::move(sink));
}

void AlarmCenter::add_withdraw_sink(WithdrawSink sink) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  m_withdraw_sinks.push_back(std::move(sink));
}

void AlarmCenter::show(const AlarmRecord& r) {
  m_recent.push_back(r);
  while (m_recent.size() > m_keep) m_recent.pop_front();
  for (auto& s : m_sinks) s(r);
}

void AlarmCenter::withdrawn(const std::string& kind) {
  for (auto& s : m_withdraw_sinks) s(kind);
}

AlarmRecord AlarmCenter::record(std::int64_t now_ms, const std::string& message,
                                const std::string& kind) const {
  AlarmRecord r;
  r.at_ms = now_ms;
  r.kind = kind;
  r.message = message;
  r.cannot_close = m_cannot_close_kinds.count(kind) > 0;
  return r;
}

void AlarmCenter::pop_alarm(std::int64_t now_ms, const std::string& message,
                            const std::string& title, const std::string& kind) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  AlarmRecord r = record(now_ms, message, kind);
  r.title = title;
  m_last[kind] = r;
  if (m_repop_kinds.count(kind)) m_pending[kind] = Pending{r, now_ms + m_period_ms};
  show(r);
}

void AlarmCenter::pop_notice(std::int64_t now_ms, const std::string& message,
                             const std::string& kind) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  AlarmRecord r = record(now_ms, message, kind);
  r.notice = true;
  show(r);
}

void AlarmCenter::set_repop(std::int64_t now_ms, const std::string& kind) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  m_repop_kinds.insert(kind);
  // An alarm of the kind already on screen starts re-popping from now.
  auto it = m_last.find(kind);
  if (it != m_last.end() && !m_pending.count(kind)) m_pending[kind] = Pending{it->second, now_ms + m_period_ms};
}

void AlarmCenter::cancel_repop(const std::string& kind) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  const bool held = m_repop_kinds.erase(kind) > 0;
  m_pending.erase(kind);
  if (held && !m_cannot_close_kinds.count(kind)) withdrawn(kind);
}

void AlarmCenter::set_cannot_close(const std::string& kind) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  m_cannot_close_kinds.insert(kind);
}

void AlarmCenter::set_can_close(const std::string& kind) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  const bool held = m_cannot_close_kinds.erase(kind) > 0;
  auto it = m_pending.find(kind);
  if (it != m_pending.end()) it->second.alarm.cannot_close = false;
  if (held && !m_repop_kinds.count(kind)) withdrawn(kind);
}

bool AlarmCenter::repops(const std::string& kind) const {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  return m_repop_kinds.count(kind) > 0;
}

bool AlarmCenter::cannot_close(const std::string& kind) const {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  return m_cannot_close_kinds.count(kind) > 0;
}

int AlarmCenter::tick(std::int64_t now_ms) {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  int shown = 0;
  for (auto& [kind, p] : m_pending) {
    if (now_ms < p.due_ms) continue;
    AlarmRecord r = p.alarm;
    r.at_ms = now_ms;
    r.repop = true;
    r.cannot_close = m_cannot_close_kinds.count(kind) > 0;
    // A clock that jumped far ahead shows the alarm once, not once per missed period.
    p.due_ms = now_ms + m_period_ms;
    show(r);
    ++shown;
  }
  return shown;
}

std::int64_t AlarmCenter::next_due_ms() const {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  std::int64_t best = -1;
  for (const auto& [kind, p] : m_pending) {
    (void)kind;
    if (best < 0 || p.due_ms < best) best = p.due_ms;
  }
  return best;
}

std::vector<AlarmRecord> AlarmCenter::recent() const {
  std::lock_guard<std::recursive_mutex> lk(m_mu);
  return {m_recent.begin(), m_recent.end()};
}

}  // namespace corvane
