// The running agent's account of itself, for `status`: a small JSON file in the state
// folder, replaced whole (write and rename) whenever something in it changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* kStateFileName = "agent-state.json";

struct AgentState {
  int pid = 0;
  std::int64_t since_ms = 0;     // when this agent first started (kept across its restarts)
  int restarts = 0;              // how often it restarted itself since then
  std::string last_restart;      // why, the last time
  std::string protection;        // "monitoring", "holding an adapter block", "restarting", ...
  std::string policy_id;         // the policy in force, empty for none
  std::string policy_text;
  std::vector<std::string> warnings;  // of the policy in force
  std::string refused;           // the last configuration refused while running, with why
  // When the last reload began (boot_ms), so that `corvane-agent reload` knows the answer
  // (refused above, or taken) is to its own request.
  std::int64_t reloaded_boot_ms = 0;
  // The block the policy needs and cannot apply: what ("IP drop", "adapter block"), since
  // the spell's first failure, why; what is empty while it can act.
  std::string failing_what;
  std::int64_t failing_since_ms = 0;
  std::string failing_reason;
  int failing_refused = 0;  // attempts refused in the spell
  std::vector<std::string> means_warnings;  // the start's findings that do not stop a block
  // What it took at start and keeps until it restarts, whatever the file says meanwhile.
  std::string plugin;
  std::string server_url;
};

// Milliseconds since boot (CLOCK_BOOTTIME): one clock for the agent and the command, which
// no setting of the time moves.
std::int64_t boot_ms();

bool write_state(const std::string& folder, const AgentState& s, std::string* why = nullptr);
bool read_state(const std::string& folder, AgentState& s);

}  // namespace corvane
