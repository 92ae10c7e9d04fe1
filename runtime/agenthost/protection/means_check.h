// The start's check that the agent can act: the capabilities in effect, the drop's batch as
// the kernel would take it (committing nothing), and the device tool run from the agent
// folder. A finding the policy's block kind needs is a failure to protect (FAILING, said at
// error priority); the rest are warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/agenthost/protection/block_faults.h"

namespace corvane {

// The machine as the check sees it; the agent's is real_means_probe, tests give fakes.
struct MeansProbe {
  // 1 in effect, 0 not, -1 cannot be told (why says so).
  std::function<int(int cap, std::string* why)> cap_in_effect;
  // 0 when the kernel would take the drop's rule set.
  std::function<int(std::string* why)> drop_dry_run;
  // 0 when the device tool starts from the agent folder and answers.
  std::function<int(std::string* why)> tool_runs;
};

struct MeansFinding {
  std::string problem;  // what is wrong and what it costs, one line
  bool ip = false;      // the IP drop cannot be applied because of it
  bool card = false;    // nor the adapter block
};

std::vector<MeansFinding> check_means(const MeansProbe& probe);

struct MeansVerdict {
  std::optional<BlockMeans> failing;  // the means the block kind needs and cannot use
  std::string reason;                 // the first finding against it
  std::vector<std::string> errors;    // every finding against it
  std::vector<std::string> warnings;  // the others
};
// The findings judged for the block kind of the policy in force ("ip", "card", "no", or
// empty for none).
MeansVerdict judge_means(const std::vector<MeansFinding>& findings, const std::string& block_kind);

// The block kind a policy text sets ("card", "ip", "no").
std::string block_kind_of_text(const std::string& policy_text);

// libcap for the capabilities, libnftables' dry run of block_ruleset, "Torvane --version"
// through the installed Os.
MeansProbe real_means_probe(std::uint32_t probe_mark);

}  // namespace corvane
