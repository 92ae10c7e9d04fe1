// The world's scripted host: policies, texts, alarms, network control and the core, with
// answers (and failures) scripted per call.
#include "runtime/sim/world_state.h"

namespace pal::sim {

void ScriptedHost::set_policies(std::vector<PolicyEntry> entries) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->policies = std::move(entries);
}

void ScriptedHost::set_alarm_msg(const std::string& pid, const std::string& msg) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->alarm_msgs[pid] = msg;
}

void ScriptedHost::set_language_text(int id, const std::string& text) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->language[id] = text;
}

// The flag lives in HEventCenter, not in the world's state, so this takes no lock and records no
// event.
void ScriptedHost::set_online(bool online) { HEventCenter::ins().mb_online.store(online); }

// Sets the lasting answer and drops those still queued by push_core_status, so a script that needs
// both calls this first.
void ScriptedHost::set_core_status(int default_status) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->core_statuses.clear();
  s_->core_default = default_status;
}

void ScriptedHost::push_core_status(int status) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->core_statuses.push_back(status);
}

void ScriptedHost::set_identity(const std::string& user, const std::string& agent_server,
                         const std::string& agent_title) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->user = user;
  s_->agent_server = agent_server;
  s_->agent_title = agent_title;
}

// Hands out a copy of the scripted list and records it as text: a policy p with settings 1 = a and
// 2 = b is logged as "p {1=a;2=b}". It returns 0 on every call.
int ScriptedHost::policies(std::vector<PolicyEntry>& out) {
  std::lock_guard<std::mutex> lk(s_->m);
  out = s_->policies;
  std::vector<std::string> args;
  for (const PolicyEntry& e : s_->policies) {
    std::string settings;
    for (const auto& [k, v] : e.settings)
      settings += (settings.empty() ? "" : ";") + std::to_string(k) + "=" + v;
    args.push_back(e.pid + " {" + settings + "}");
  }
  s_->event("policies", std::move(args));
  s_->recorded();
  return 0;
}

// A pid with no scripted text gives an empty string, and the event then shows an empty answer.
std::string ScriptedHost::alarm_msg(const std::string& pid) {
  std::lock_guard<std::mutex> lk(s_->m);
  auto it = s_->alarm_msgs.find(pid);
  std::string r = it == s_->alarm_msgs.end() ? std::string() : it->second;
  s_->event("alarm_msg", {pid, r});
  s_->recorded();
  return r;
}

std::string ScriptedHost::language_text(int id) {
  std::lock_guard<std::mutex> lk(s_->m);
  auto it = s_->language.find(id);
  std::string r = it == s_->language.end() ? std::string() : it->second;
  s_->event("language_text", {std::to_string(id), r});
  s_->recorded();
  return r;
}

// This and the calls below pass on to host_call without holding s_->m, and network_control lets go
// of the lock around it too. report_to_core, which keeps the lock, adds its HostCall entry
// directly instead.
void ScriptedHost::pop_alarm_message(const std::string& message, const std::string& title,
                              const std::string& kind) {
  s_->host_call("pop_alarm_message", {message, title, kind});
}
void ScriptedHost::pmm_set_repop(const std::string& kind) { s_->host_call("pmm_set_repop", {kind}); }
void ScriptedHost::pmm_cancel_repop(const std::string& kind) {
  s_->host_call("pmm_cancel_repop", {kind});
}
void ScriptedHost::pmm_set_cannot_close(const std::string& kind) {
  s_->host_call("pmm_set_cannot_close", {kind});
}
void ScriptedHost::pmm_set_can_close(const std::string& kind) {
  s_->host_call("pmm_set_can_close", {kind});
}
void ScriptedHost::pop_msg(const std::string& message, const std::string& kind) {
  s_->host_call("pop_msg", {message, kind});
}

int ScriptedHost::network_control(int value, int mode, const std::string& text) {
  int code;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    code = s_->control_default;
    // Queued answers go first, one per call, and the default serves once they run out: with
    // default 0 and 5, 7 queued, four calls return 5, 7, 0, 0.
    if (!s_->control_results.empty()) {
      code = s_->control_results.front();
      s_->control_results.pop_front();
    }
  }
  // The answer is not among the arguments, so that recorded calls read as before.
  s_->host_call("msg_network_control", {std::to_string(value), std::to_string(mode), text});
  std::lock_guard<std::mutex> lk(s_->m);
  s_->event("host_answer", {"msg_network_control", std::to_string(code)});
  return code;
}

// Empties the queue as well, so answers pushed before this call are lost.
void ScriptedHost::set_network_control_result(int default_code) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->control_results.clear();
  s_->control_default = default_code;
}

void ScriptedHost::push_network_control_result(int code) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->control_results.push_back(code);
}

// Queues the return value of report_to_core, which is apart from the status it hands back by
// reference. With nothing queued the return value is 0.
void ScriptedHost::push_core_return(int value) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->core_returns.push_back(value);
}

// Applies to each later report until it is set again.
void ScriptedHost::set_core_delay_ms(std::int64_t ms) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->core_delay_ms = ms;
}

int ScriptedHost::report_to_core(const std::string& plug_name, const std::string& cata_name,
                          const std::vector<UnauthorizedAccessReport_Local>& report, int reserved,
                          int& status) {
  std::lock_guard<std::mutex> lk(s_->m);
  // A slow core: its time passes while the caller (who may hold the plug-in's lock) waits.
  s_->pass_time_unsettled(s_->core_delay_ms);
  // The status follows the queue-then-default rule of network_control, with its own queue and
  // default.
  int answer = s_->core_default;
  if (!s_->core_statuses.empty()) {
    answer = s_->core_statuses.front();
    s_->core_statuses.pop_front();
  }
  status = answer;
  // The report is copied because the caller's vector may be gone when the record is read.
  // CoreReport keeps a pointer to the copy, so report_copies must not move its elements as it
  // grows.
  s_->report_copies.push_back(report);
  // The time is read after the core's delay, so it marks when the core answered and not when the
  // call began.
  s_->core_reports.push_back(
      CoreReport{plug_name, cata_name, &s_->report_copies.back(), answer, s_->wall()});
  std::vector<std::string> args{plug_name, cata_name, std::to_string(report.size()),
                                std::to_string(reserved), std::to_string(answer)};
  // Has to come before the HostCall entry below, which moves args away. The event carries the
  // call's name in front of the same arguments.
  s_->event("host", [&] {
    std::vector<std::string> a{"report_void_to_core"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  s_->host_calls.push_back(HostCall{"report_void_to_core", std::move(args), s_->wall()});
  int ret = 0;
  if (!s_->core_returns.empty()) {
    ret = s_->core_returns.front();
    s_->core_returns.pop_front();
  }
  // Comes last, when the report, the event and the host call are all in place.
  s_->recorded();
  return ret;
}

// The three identity reads copy their text under the lock and leave no event, unlike alarm_msg and
// language_text.
std::string ScriptedHost::user_name() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->user;
}
std::string ScriptedHost::agent_server() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->agent_server;
}
std::string ScriptedHost::agent_title() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->agent_title;
}

}  // namespace pal::sim
