// The probes' passes meet here: the IP-data block is lifted only when every probe's last
// pass saw no outreach.
#include "monitor/HSuperNetoutMgr.h"

void HSuperNetoutMgr::pass_saw_outreach(PassProbe probe) {
  {
    std::lock_guard<std::mutex> lock(m_pass_mutex);
    mb_pass_outreach[probe] = true;
  }
  enforce_net_out();
}

void HSuperNetoutMgr::pass_saw_none(PassProbe probe, bool may_release) {
  std::lock_guard<std::mutex> lock(m_pass_mutex);
  mb_pass_outreach[probe] = false;
  if (!may_release) return;
  for (const auto& other : mb_pass_outreach)
    if (other.load()) return;  // another probe still sees outreach: the block stays
  release_net_out();
}
