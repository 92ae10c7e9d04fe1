#include "runtime/agenthost/protection/protection_watch.h"

namespace corvane {

void ProtectionWatch::observe(std::int64_t now_ms, pal::RegStatus marker, std::uint64_t enable_runs) {
  if (enable_runs != m_runs) m_last_run_ms = now_ms;
  m_runs = enable_runs;
  if (marker == pal::RegStatus::error) return;
  if (marker == pal::RegStatus::found) {
    if (!m_held) m_runs_at_hold = enable_runs;  // only disable runs come during the block
    m_held = true;
    m_checked_in_ms = -1;
    return;
  }
  if (m_held && m_checked_in_ms < 0) m_checked_in_ms = now_ms;
}

std::string ProtectionWatch::restart_due(std::int64_t now_ms) {
  if (!m_due_reason.empty()) {
    m_restarting = true;
    return m_due_reason;
  }
  if (m_checked_in_ms < 0) return "";
  const bool runs_done = m_runs - m_runs_at_hold >= kEnableRuns && now_ms - m_last_run_ms >= kSettleMs;
  if (runs_done || now_ms - m_checked_in_ms >= kCheckInWaitMs) {
    m_restarting = true;
    return runs_done ? "the adapter block ended with the check-in"
                     : "the adapter block ended with the check-in (enable runs not all seen)";
  }
  return "";
}

ProtectionWatch::State ProtectionWatch::state() const {
  if (m_restarting || m_checked_in_ms >= 0) return State::restarting;
  if (m_held) return State::holding_block;
  return m_policy ? State::monitoring : State::no_policy;
}

const char* ProtectionWatch::name(State s) {
  switch (s) {
    case State::no_policy: return "no policy in force";
    case State::monitoring: return "monitoring";
    case State::holding_block: return "holding an adapter block";
    case State::restarting: return "restarting";
  }
  return "";
}

}  // namespace corvane
