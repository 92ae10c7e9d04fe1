#include "runtime/agenthost/protection/unblock.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <set>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/agenthost/protection/checkin_note.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/protection/link_check.h"
#include "runtime/agenthost/service/lock.h"
#include "runtime/os/os.h"

namespace corvane {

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

pal::RegStatus read_marker(std::string* since) {
  std::string value;
  const pal::RegStatus st = pal::os().reg_get(kAgentKey, kMarkerName, value);
  if (since) *since = value;
  return st;
}

std::string tell_running_agent(const std::string& data_dir) {
  const int pid = corvane::lock_holder(data_dir);
  if (pid == 0) return "";
  if (pid < 0 || ::kill(pid, kBlocksLiftedSignal) != 0)
    return "the running agent could not be told (" + std::string(pid < 0 ? "its pid is unknown" : std::strerror(errno)) +
           "): restart it (systemctl restart corvane-agent) so that it watches afresh";
  return "the running agent (pid " + std::to_string(pid) +
         ") restarts its protection: while the policy blocks and the outreach goes on, it blocks again at its next detection";
}

LiftReport lift_blocks(const pal::LinuxOsConfig& folders, bool block_held) {
  LiftReport r;
  const pal::RegStatus mst = read_marker();
  const bool marker = mst == pal::RegStatus::found;
  if (mst == pal::RegStatus::error) r.failed.push_back("the registry store cannot be read: the adapter block marker is unknown");
  if (marker) {
    // The running agent records who removed the marker (corvane-agent unblock, uninstall).
    if (remove_marker_noting_who(pal::os(), folders.data_dir) != pal::RegStatus::error)
      r.done.push_back("adapter block marker removed");
    else r.failed.push_back("the adapter block marker cannot be removed");
  }
  const BlockState st = nft_state();
  std::string err;
  if (st.table) {
    // A running agent's idle tables go too; only a drop in force is a block lifted.
    if (nft_remove(&err) != 0) r.failed.push_back("the IP drop cannot be lifted: " + err);
    else if (st.active) r.done.push_back("IP drop lifted");
  }
  // The device tool brings the links up and puts back the addresses and routes it recorded
  // when it took them down.
  const std::vector<std::string> down = links_down();
  const bool recorded = ::access(links_record_path(folders.data_dir).c_str(), F_OK) == 0;
  if (!marker && !block_held && !recorded) {
    for (const auto& l : down) r.notes.push_back("link " + l + " is down; no adapter block was held, so it is left so");
  } else {
    std::string err, said;
    const int rc = restore_links(&err, &said);
    say_restored(checked_restore(said), rc == 0 ? "" : err, r);
  }
  return r;
}

void say_restored(const std::vector<RestoredEntry>& entries, const std::string& tool_error, LiftReport& r) {
  std::set<std::string> named;
  bool entry_failed = false;
  for (const RestoredEntry& e : entries) {
    if (e.what.rfind("link ", 0) == 0) named.insert(e.what.substr(5));
    if (e.left_down) r.notes.push_back(restored_line(e));
    else (e.back ? r.done : r.failed).push_back(restored_line(e));
    entry_failed = entry_failed || (!e.back && !e.left_down);
  }
  // A failure the lines do not show (the tool did not run, or failed before its work).
  if (!tool_error.empty() && !entry_failed) r.failed.push_back("the links cannot be brought back: " + tool_error);
  for (const auto& l : links_down())
    if (!named.count(l)) r.failed.push_back("link " + l + ": still down");
}

}  // namespace corvane
