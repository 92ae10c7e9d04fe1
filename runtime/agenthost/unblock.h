// Lifting every block the host can see: the IP drop, links taken down, the adapter-block
// marker. Used by uninstall and by the administrator's unblock, whether or not an agent runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/os/linux/os_linux.h"

namespace corvane {

inline constexpr const char* kAgentKey = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
inline constexpr const char* kMarkerName = "snm_findnc";

struct LiftReport {
  std::vector<std::string> done;    // what was lifted
  std::vector<std::string> failed;  // what could not be
  bool ok() const { return failed.empty(); }
};

// Links other than loopback that are down (administratively), by name.
std::vector<std::string> links_down();

// Needs the Os installed (registry, the device tool). The marker goes first, so that an
// agent holding an adapter block sees the check-in and does not take the links down again.
LiftReport lift_blocks(const pal::LinuxOsConfig& folders);

}  // namespace corvane
