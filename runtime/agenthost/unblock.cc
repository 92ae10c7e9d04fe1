#include "runtime/agenthost/unblock.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <set>

#include "runtime/agenthost/net_block.h"
#include "runtime/os/os.h"

namespace corvane {

// Goes by the AF_PACKET entries, which a link has even without an IP address. The set sorts the
// names and drops repeats. An empty result can also mean that the listing failed.
std::vector<std::string> links_down() {
  std::set<std::string> down;
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return {};
  for (ifaddrs* p = ifa; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET && !(p->ifa_flags & IFF_LOOPBACK) &&
        !(p->ifa_flags & IFF_UP))
      down.insert(p->ifa_name);
  ::freeifaddrs(ifa);
  return {down.begin(), down.end()};
}

bool adapter_block_marked(std::string* since) {
  std::string value;
  const bool there = pal::os().reg_get(kAgentKey, kMarkerName, value);
  if (since) *since = value;
  return there;
}

LiftReport lift_blocks(const pal::LinuxOsConfig& folders, bool block_held) {
  LiftReport r;
  const bool marker = adapter_block_marked();
  if (marker) {
    if (pal::os().reg_delete(kAgentKey, kMarkerName)) r.done.push_back("adapter block marker removed");
    else r.failed.push_back("the adapter block marker cannot be removed");
  }
  const BlockState st = nft_state();
  std::string err;
  if (st.table) {
    if (nft_release(&err) == 0) r.done.push_back("IP drop lifted");
    else r.failed.push_back("the IP drop cannot be lifted: " + err);
  }
  // The device tool brings the links up and puts back what it recorded when it took them
  // down.
  const std::vector<std::string> down = links_down();
  if (!marker && !block_held) {
    for (const auto& l : down) r.notes.push_back("link " + l + " is down; no adapter block was held, so it is left so");
  } else {
    const pal::ProcessResult pr = pal::os().run_process("Torvane.exe enable \"class=net\"", folders.exe_dir);
    if (pr.error != 0 || pr.exit_code != 0)
      r.failed.push_back("the device tool could not bring the links up (" +
                         (pr.error ? "error " + std::to_string(pr.error) : "exit " + std::to_string(pr.exit_code)) +
                         ")");
    const std::vector<std::string> still = links_down();
    for (const auto& l : down)
      if (std::find(still.begin(), still.end(), l) == still.end()) r.done.push_back("link " + l + " up");
    for (const auto& l : still) r.failed.push_back("link " + l + " is still down");
  }
  return r;
}

}  // namespace corvane
