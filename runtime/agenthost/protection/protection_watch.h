// What the host knows of the plug-in's protection, and when the agent must restart itself
// to get it back: the plug-in's monitor ends for good when an adapter block is lifted by
// the check-in, and a removed policy entry stays in force inside the plug-in.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/os/os.h"

namespace corvane {

class ProtectionWatch {
 public:
  enum class State { no_policy, monitoring, holding_block, restarting };

  // The plug-in makes its enable runs after the check-in; this many are awaited.
  static constexpr std::uint64_t kEnableRuns = 4;
  // A short pause after the last one for the plug-in's flush of its incidents.
  static constexpr std::int64_t kSettleMs = 2000;
  // The longest wait after the check-in, should some enable run never be seen.
  static constexpr std::int64_t kCheckInWaitMs = 180000;

  void set_policy(bool in_force) { m_policy = in_force; }
  // The marker as read now, and the enable runs counted so far. A store that cannot be read
  // says nothing about the marker: it is no check-in.
  void observe(std::int64_t now_ms, pal::RegStatus marker, std::uint64_t enable_runs);
  // The reload left no policy where one was in force.
  void policy_removed() { m_due_reason = "the policy entry was removed"; }
  // Someone lifted the blocks under the plug-in, which holds them as standing.
  void blocks_lifted(const std::string& reason) { m_due_reason = reason; }

  // Non-empty: restart now, for this reason.
  std::string restart_due(std::int64_t now_ms);
  State state() const;
  static const char* name(State s);

 private:
  bool m_policy = false;
  bool m_held = false;  // the marker was seen while this process ran
  std::uint64_t m_runs_at_hold = 0;
  std::uint64_t m_runs = 0;
  std::int64_t m_checked_in_ms = -1;
  std::int64_t m_last_run_ms = -1;
  std::string m_due_reason;
  bool m_restarting = false;
};

}  // namespace corvane
