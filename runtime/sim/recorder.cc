// The world's recorder: copies of everything the runtime was asked to do, taken under the
// world's lock, and a way to wait (in real time) until something was recorded.
#include <chrono>
#include <string>

#include "runtime/sim/world_state.h"

namespace pal::sim {

// Writes log lines and injected faults into the shared WorldState, hands out copies of what was
// recorded, and lets a test wait for more. Writers hold s_->m while they append to a typed list,
// the event list or both, and call recorded() last. wait_for watches record_seq to learn that
// something new arrived. Readers return copies, so a test can walk a result while other threads go
// on recording.
void Recorder::on_log_line(const std::string& log_name, const std::string& line) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->logs.push_back(LogLine{log_name, line, s_->wall(), t_self ? t_self->id : -1});
  s_->event("log", {log_name, line});
  s_->recorded();
}

// Each branch rebuilds the entries that the machine would have made for the same call, with the
// error code in place of a result. If the machine's event layout changes, the matching branch has
// to change with it.
void Recorder::record_fault(const OsCall& call, const Fault& fault) {
  std::lock_guard<std::mutex> lk(s_->m);
  const std::vector<std::string>& a = call.args;
  // A missing argument reads as empty text instead of running past the end of the list.
  auto arg = [&a](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
  const std::string code = std::to_string(fault.error);
  if (call.name.rfind("reg_", 0) == 0) {
    // Cutting off the 4 characters of the prefix turns "reg_set" into "set", the op name the
    // machine itself records.
    const std::string op = call.name.substr(4);
    const std::string value = op == "set" ? arg(2) : std::string();
    s_->reg_ops.push_back(RegWrite{op, arg(0), arg(1), value, s_->wall(), true});
    std::vector<std::string> ev{op, arg(0), arg(1), "error"};
    // Only a set carries its value as a fifth field, as in Machine::reg_set.
    if (op == "set") ev.push_back(value);
    s_->event("reg", std::move(ev));
  } else if (call.name == "replace_file") {
    s_->event("file_write", {arg(0), code});
  } else if (call.name == "ip_in_receives") {
    s_->event("ip_stats", {code, std::to_string(fault.last_error), ""});
  } else if (call.name == "run_process") {
    // std::stoul throws on text that is not a number, so the third argument must be the timeout in
    // decimal.
    const auto timeout = static_cast<std::uint32_t>(std::stoul(arg(2)));
    s_->event("run_start", {arg(0), arg(1), arg(2)});
    // The program never started, so its start and end carry the current time, and both run events
    // are written to keep them in pairs.
    s_->runs.push_back(
        ProcessRun{arg(0), arg(1), s_->wall(), s_->wall(), RunStatus::failed_to_start, timeout});
    s_->event("run_end", {arg(0), "failed_to_start", code, "0"});
  } else if (call.name == "ping") {
    s_->pings.push_back(arg(0));
    s_->event("ping", {arg(0), code});
  } else if (call.name == "send_arp") {
    s_->arp_requests.push_back(arg(0) + " from " + arg(1));
    s_->event("arp", {arg(0), arg(1), code, "0"});
  } else {
    s_->event("fault", {call.name, code});
  }
  s_->recorded();
}

std::vector<HostCall> Recorder::host_calls() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->host_calls;
}

std::vector<ProcessRun> Recorder::process_runs() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->runs;
}

std::vector<RegWrite> Recorder::reg_writes() {
  std::lock_guard<std::mutex> lk(s_->m);
  std::vector<RegWrite> out;
  for (const RegWrite& w : s_->reg_ops)
    if (w.op == "set" || w.op == "delete") out.push_back(w);
  return out;
}

std::vector<RegWrite> Recorder::reg_ops() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->reg_ops;
}

std::vector<LogLine> Recorder::log_lines(const std::string& log) {
  std::lock_guard<std::mutex> lk(s_->m);
  if (log.empty()) return s_->logs;
  std::vector<LogLine> out;
  for (const LogLine& l : s_->logs)
    if (l.log == log) out.push_back(l);
  return out;
}

std::vector<std::string> Recorder::log_texts(const std::string& log) {
  std::lock_guard<std::mutex> lk(s_->m);
  std::vector<std::string> out;
  for (const LogLine& l : s_->logs)
    if (log.empty() || l.log == log) out.push_back(l.text);
  return out;
}

std::vector<CoreReport> Recorder::core_reports() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->core_reports;
}

std::vector<std::string> Recorder::pings() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->pings;
}

std::vector<std::string> Recorder::arp_requests() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->arp_requests;
}

std::vector<Event> Recorder::events(const std::string& kind) {
  std::lock_guard<std::mutex> lk(s_->m);
  if (kind.empty()) return s_->events;
  std::vector<Event> out;
  for (const Event& e : s_->events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

void Recorder::clear_records() {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->host_calls.clear();
  s_->runs.clear();
  s_->reg_ops.clear();
  s_->logs.clear();
  s_->core_reports.clear();  // the copies stay: a test may still hold their pointers
  s_->pings.clear();
  s_->arp_requests.clear();
  s_->events.clear();
  // Clearing counts as a record too, so a waiter tests its condition again on the emptied lists.
  s_->recorded();
}

bool Recorder::wait_for(const std::function<bool()>& pred, int real_timeout_ms) {
  // The deadline is fixed once, so a steady stream of records cannot stretch the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> lk(s_->m);
      // The sequence is read before pred runs. If it is 7 here and a record makes it 8 while pred
      // is looking, the wait below sees 8 != 7 and returns at once; read after pred, that record
      // would be missed.
      seen = s_->record_seq;
    }
    // pred reads the recorder, which takes the lock itself.
    if (pred()) return true;
    std::unique_lock<std::mutex> lk(s_->m);
    if (!s_->record_cv.wait_until(lk, deadline, [&] { return s_->record_seq != seen; })) {
      // pred takes the same lock, so it is released before the last try, which catches a condition
      // that became true just at the deadline.
      lk.unlock();
      return pred();
    }
  }
}

}  // namespace pal::sim
