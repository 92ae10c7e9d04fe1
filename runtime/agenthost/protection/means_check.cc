#include "runtime/agenthost/protection/means_check.h"
#include "runtime/agenthost/protection/tool_run.h"

#include <sys/capability.h>


#include "policy/HPolicyText.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/os/os.h"

namespace corvane {

namespace {

// The drop as the plug-in asks for it (28800 s); its length does not change what is checked.
constexpr unsigned kDropSeconds = 28800;

}  // namespace

std::vector<MeansFinding> check_means(const MeansProbe& probe) {
  std::vector<MeansFinding> out;
  std::string why;
  const int admin = probe.cap_in_effect(CAP_NET_ADMIN, &why);
  if (admin == 0)
    out.push_back({kNoNetAdmin, true, true});
  else if (admin < 0)
    out.push_back({"the capabilities cannot be read (" + why + "): whether a block can be applied is not known",
                   false, false});
  why.clear();
  if (probe.cap_in_effect(CAP_NET_RAW, &why) == 0)
    out.push_back({"CAP_NET_RAW is not in effect: the ping probe's echo and the gateway's ARP query fail, so "
                   "outreach is seen by the server probe alone",
                   false, false});
  why.clear();
  // Without CAP_NET_ADMIN the dry run is refused for the same reason: said once.
  if (admin != 0 && probe.drop_dry_run(&why) != 0)
    out.push_back({"the kernel refuses the drop's rule set (" + why + ")", true, false});
  why.clear();
  if (probe.tool_runs(&why) != 0)
    out.push_back({"the device tool cannot be run (" + why + ")", false, true});
  return out;
}

MeansVerdict judge_means(const std::vector<MeansFinding>& findings, const std::string& block_kind) {
  MeansVerdict v;
  const std::optional<BlockMeans> needed = means_for(block_kind);
  for (const MeansFinding& f : findings) {
    const bool against = needed && (*needed == BlockMeans::ip_drop ? f.ip : f.card);
    if (!against) {
      v.warnings.push_back(f.problem);
      continue;
    }
    if (!v.failing) {
      v.failing = needed;
      v.reason = f.problem;
    }
    v.errors.push_back(f.problem);
  }
  return v;
}

std::string block_kind_of_text(const std::string& policy_text) {
  switch (parse_policy_text(HString(policy_text.c_str())).mi_block_type) {
    case 1: return "card";
    case 2: return "ip";
    default: return "no";
  }
}

MeansProbe real_means_probe(std::uint32_t probe_mark) {
  MeansProbe p;
  p.cap_in_effect = [](int cap, std::string* why) { return capability_in_effect(cap, why); };
  p.drop_dry_run = [probe_mark](std::string* why) { return nft_dry_run(kDropSeconds, probe_mark, why); };
  p.tool_runs = [](std::string* why) {
    const std::string dir = pal::os().exe_dir();
    const pal::ProcessResult r = pal::os().run_process("Torvane --version", dir, 10000);
    std::string failure = run_failure("Torvane --version", r);
    if (failure.empty()) return 0;
    if (why) *why = failure + " in " + dir;
    return -1;
  };
  return p;
}

}  // namespace corvane
