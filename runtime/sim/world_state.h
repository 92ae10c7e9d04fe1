// The world's shared state, seen by its parts (clock, machine, host, recorder) only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/HDataCenter.h"
#include "runtime/sim/sim_world.h"

namespace pal::sim {

// One thread started through start_thread.
struct ThreadInfo {
  int id = 0;
  bool sleeping = false;  // set by the thread itself, cleared only by the waker
  bool ended = false;
  std::int64_t wake_ms = 0;  // on the sleep clock
};

extern thread_local ThreadInfo* t_self;

constexpr std::int64_t kStartMs = 1767225600000LL;  // 2026-01-01 00:00:00 UTC

struct ArpAnswer {
  std::string mac;
  std::uint32_t code = 0;
  std::uint32_t len = 6;
};

struct WorldState {
  std::mutex m;
  std::condition_variable clock_cv;   // thread state and clock changes
  std::condition_variable record_cv;  // new records
  std::mutex advance_m;               // one advance at a time

  // Clock and threads. now is the sleep clock; the wall clock reads now + wall_offset.
  std::int64_t now = kStartMs;
  std::int64_t wall_offset = 0;
  std::deque<ThreadInfo> threads;  // stable addresses
  int next_thread_id = 1;

  // Folders.
  std::string root, exe, windows, log, data;

  // Scripted machine.
  std::string host_name = "sim-pc.office.lan";
  std::vector<Adapter> adapters;
  std::string link_mac;
  std::vector<ArpEntry> arp_table;
  std::map<std::string, ArpAnswer> arp_replies;
  std::set<std::string> ping_answers;
  std::uint32_t in_receives = 0;
  std::function<void()> after_in_receives;
  std::vector<SocketEntry> sockets;
  std::map<std::string, ProgramScript> programs;
  int next_pid = 1000;
  std::map<std::pair<std::string, std::string>, std::string> registry;

  // Scripted host.
  std::vector<PolicyEntry> policies;
  std::map<std::string, std::string> alarm_msgs;
  std::map<int, std::string> language{{800, "Unauthorized network access"},
                                      {801, "Network access restored"}};
  std::deque<int> core_statuses;
  int core_default = 0;
  std::deque<int> core_returns;
  std::int64_t core_delay_ms = 0;
  std::deque<int> control_results;
  int control_default = 0;
  std::string user = "sim-user", agent_server = "198.18.0.10", agent_title = "Sim Agent";

  // Recorder.
  std::uint64_t record_seq = 0;
  std::vector<HostCall> host_calls;
  std::vector<ProcessRun> runs;
  std::vector<RegWrite> reg_ops;
  std::vector<LogLine> logs;
  std::vector<CoreReport> core_reports;
  std::deque<std::vector<UnauthorizedAccessReport_Local>> report_copies;  // stable addresses
  std::vector<std::string> pings;
  std::vector<std::string> arp_requests;
  std::vector<Event> events;

  std::int64_t wall() const { return now + wall_offset; }

  // Call with m held.
  void recorded() {
    ++record_seq;
    record_cv.notify_all();
  }
  // Call with m held: one entry of the ordered record.
  void event(std::string kind, std::vector<std::string> args) {
    Event e;
    e.seq = events.size() + 1;
    e.at_ms = wall();
    e.sleep_at_ms = now;
    e.thread_id = t_self ? t_self->id : -1;
    e.kind = std::move(kind);
    e.args = std::move(args);
    events.push_back(std::move(e));
  }
  void host_call(std::string name, std::vector<std::string> args) {
    std::lock_guard<std::mutex> lk(m);
    event("host", [&] {
      std::vector<std::string> a{name};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }());
    host_calls.push_back(HostCall{std::move(name), std::move(args), wall()});
    recorded();
  }
  // Call with m held: every live registered thread other than the caller sleeps.
  bool all_asleep() const {
    for (const ThreadInfo& t : threads)
      if (!t.ended && !t.sleeping && &t != t_self) return false;
    return true;
  }
  // Call with m held: moves the sleep clock on by ms and wakes whoever is due, without
  // waiting for anyone (the caller may hold a lock they need).
  void pass_time_unsettled(std::int64_t ms) {
    if (ms <= 0) return;
    now += ms;
    for (ThreadInfo& t : threads)
      if (!t.ended && t.sleeping && &t != t_self && t.wake_ms <= now) t.sleeping = false;
    clock_cv.notify_all();
  }
};

}  // namespace pal::sim
