// The agent's Host when a block cannot be applied: one block-failed event to every
// destination per spell of failures, and the spell's end in the log.
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/event_text.h"

namespace corvane {

namespace {

// A failure's text as one line: what follows a first new line (an echo of a command) adds
// nothing, and the line must not end in one.
std::string reason_line(const std::string& text) {
  std::string l = text.substr(0, text.find('\n'));
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
  return l.empty() ? "no reason given" : one_line(l);
}

}  // namespace

void AgentHost::block_failed(BlockMeans m, const std::string& text, bool attempt) {
  const std::string reason = reason_line(text);
  auto say = [&](LogLevel level, const std::string& line) {
    if (m_fault_log) m_fault_log(level, line);
    else if (level <= LogLevel::warning) m_warn(line);
    else m_log(line);
  };
  const std::string what = means_name(m);
  switch (m_faults.failed(m, m_now(), reason, attempt)) {
    case BlockFaults::Change::began:
      // The event is the journal's error entry: with the journal a destination, the agent's
      // own line would say it twice.
      if (!journal_has_events())
        say(LogLevel::error, attempt ? "protection FAILING: the " + what + " could not be applied: " + reason
                                     : "protection FAILING: " + reason);
      record_event(event_kind::block_failed, "the " + what + " cannot be applied: " + reason,
                   {{"block_kind", means_block_kind(m)}, {"reason", reason}});
      break;
    case BlockFaults::Change::new_reason:
      say(LogLevel::warning, "the " + what + " is still not applied, now: " + reason);
      break;
    case BlockFaults::Change::repeated:
      break;  // counted; `status` shows the spell
  }
  // Every attempt: `status` counts them.
  if (m_faults_changed) m_faults_changed();
}

void AgentHost::block_applied(BlockMeans m) {
  const std::optional<BlockSpell> ended = m_faults.applied(m);
  if (!ended) return;
  const std::string line = "the " + std::string(means_name(m)) + " is applied again: protection restored (failing since " +
                           local_time_text(ended->since_ms) + ", " + std::to_string(ended->refused) +
                           " attempt(s) refused)";
  if (m_fault_log) m_fault_log(LogLevel::notice, line);
  else m_log(line);
  if (m_faults_changed) m_faults_changed();
}

void AgentHost::disable_run(const std::string& failure, const std::string& unrecorded) {
  if (!failure.empty()) return block_failed(BlockMeans::adapters, failure);
  // The links are down: the block is in force, record or not.
  block_applied(BlockMeans::adapters);
  if (unrecorded.empty()) {
    m_links_unrecorded = false;
    return;
  }
  if (m_links_unrecorded.exchange(true)) return;
  const std::string line = "the links are down but their addresses and routes were not recorded (" +
                           reason_line(unrecorded) + "): they may not come back by themselves after the check-in";
  if (m_fault_log) m_fault_log(LogLevel::warning, line);
  else m_warn(line);
}

}  // namespace corvane
