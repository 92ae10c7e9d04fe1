// The evidence snapshot (adapters and connections, to both logs), the alarm pop-up by
// the policy's pop kind, and the alarm withdrawal with its restore notice.
#include <map>
#include <vector>

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HDataCenter.h"
#include "platform/HNetStat.h"
#include "platform/HNetworkUtil.h"
#include "platform/HUtil.h"
#include "policy/HPalGlobal.h"

namespace {
enum PopType { kPopOnce = 1, kPopRepeat = 2, kPopAlways = 3 };

HString alarm_message() {
  return HDataCenter::GetPolicy()->get_alarm_msg_by_pid(HPalGlobal::ins()->get_pid());
}

// The closing strings are keys shared with withdraw_alarm, which undoes "4" (repeat) and "6"
// (cannot close); change them together. A pop type outside the three shows nothing.
void pop_alarm(int pop_type) {
  const std::map<HString, HString> params;
  switch (pop_type) {
    case kPopOnce:
      HDataCenter::pop_alarm_message(alarm_message(), HLanMgr::ins().get(800), params,
                                     HString("5"));
      break;
    case kPopRepeat:
      HDataCenter::pmm_set_repop(HString("4"));
      HDataCenter::pop_alarm_message(alarm_message(), HLanMgr::ins().get(800), params,
                                     HString("4"));
      break;
    case kPopAlways:
      HDataCenter::pmm_set_cannot_close(HString("6"));
      HDataCenter::pop_alarm_message(alarm_message(), HLanMgr::ins().get(800), params,
                                     HString("6"));
      break;
    default:
      break;
  }
}
}  // namespace

// Rebuilds evidence from the adapters only, joined by ";", so adapters A and B give "A;B" and no
// adapters give an empty string. The connections go to the logs but not into evidence. The alarm
// comes last, after everything is recorded.
void HSuperNetoutMgr::snap_net_evidence(HString& evidence) {
  evidence.clear();
  std::vector<HNetworkUtil::HNetwrokAdapterNode> list;
  HNetworkUtil::GetNICInfo(list, false);
  log_both(198, HString("Now the network adapter list size is ") +
                    HString(static_cast<unsigned>(list.size())));
  for (const auto& nic : list) {
    const HString text = nic.to_str();
    log_both(201, text);
    if (evidence.not_empty()) evidence << HString(";");
    evidence << text;
  }

  HNetStat netstat;
  netstat.init();
  netstat.snap();
  log_both(217, HString("netstat list size is ") +
                    HString(static_cast<unsigned>(netstat.mvt_node.size())));
  for (const auto& node : netstat.mvt_node) log_both(221, node.get_print_str());

  HPalGlobal* policy = HPalGlobal::ins();
  // 3 is the no-block policy: it is recorded without disturbing the user.
  if (policy->mi_block_type.load() != 3) {
    // Set before the pop-up, so that a gated withdrawal running meanwhile already finds an alarm
    // to answer with its notice.
    gb_alarm_popped = true;
    pop_alarm(policy->mi_pop_type.load());
  }
}

// The "6" and "4" settings are undone on every call, even when no notice follows. An empty alarm
// message suppresses the notice and leaves gb_alarm_popped as it was.
void HSuperNetoutMgr::withdraw_alarm(bool gated) {
  HDataCenter::pmm_set_can_close(HString("6"));
  HDataCenter::pmm_cancel_repop(HString("4"));
  if (alarm_message().empty()) return;
  // The exchange lets only one of several withdrawing threads show the notice.
  if (gated && !gb_alarm_popped.exchange(false)) return;
  HDataCenter::pop_msg(HLanMgr::ins().get(801), std::map<HString, HString>(), HString("5"));
}
