// Lifting every block the host can see: the IP drop, links taken down, the adapter-block
// marker. Used by uninstall and by the administrator's unblock, whether or not an agent runs.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "runtime/agenthost/protection/link_check.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os.h"

namespace corvane {

inline constexpr const char* kAgentKey = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
inline constexpr const char* kMarkerName = "snm_findnc";

struct LiftReport {
  std::vector<std::string> done;    // what was lifted
  std::vector<std::string> failed;  // what could not be
  std::vector<std::string> notes;   // what was seen and left alone
  bool ok() const { return failed.empty(); }
};

// Links other than loopback that are down (administratively), by name.
std::vector<std::string> links_down();

// Needs the Os installed (registry, the device tool). The marker goes first, so that an
// agent holding an adapter block sees the check-in and does not take the links down again.
// The device tool brings the links back only when an adapter block was held (the marker is
// there, the device tool's record of the links it took down is, or block_held says the
// marker was there before the caller removed it): links that are down for other reasons
// (spare ports, devices an administrator keeps down) are left as they are.
// Each link, address and route the device tool brought back is said, checked against the
// kernel's listing, and each that is not back is a failure.
LiftReport lift_blocks(const pal::LinuxOsConfig& folders, bool block_held = false);
// Adds the lines of an enable's entries to r: each back one done, each not back failed,
// links left down as they were noted, and any other link still down failed; tool_error
// (non-empty when the tool failed) is said when no entry shows why.
void say_restored(const std::vector<RestoredEntry>& entries, const std::string& tool_error, LiftReport& r);
// The signal by which unblock tells a running agent that its blocks are gone: the plug-in
// holds a block it asked for as standing until its episode ends, so the agent restarts its
// protection (as after a check-in) and the plug-in blocks again at its next detection.
inline constexpr int kBlocksLiftedSignal = SIGUSR1;
inline constexpr const char* kBlocksLiftedReason = "the blocks were lifted by corvane-agent unblock";

// Tells the agent holding the lock in data_dir (if one runs) that the blocks were lifted;
// returns what to tell the administrator, empty when no agent runs.
std::string tell_running_agent(const std::string& data_dir);

// The adapter-block marker now (its value, the time the block began, in since when given).
pal::RegStatus read_marker(std::string* since = nullptr);
inline bool adapter_block_marked() { return read_marker() == pal::RegStatus::found; }

}  // namespace corvane
