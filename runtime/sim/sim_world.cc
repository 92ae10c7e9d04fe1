// The simulated world: one virtual clock shared by every registered thread, a scripted
// machine and host, and a recorder of everything the runtime was asked to do.
#include "runtime/sim/sim_world.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/HDataCenter.h"
#include "platform/HProcess.h"

namespace pal::sim {

namespace {

constexpr std::int64_t kStartMs = 1767225600000LL;  // 2026-01-01 00:00:00 UTC

// One thread started through start_thread.
struct ThreadInfo {
  // Ids start at 1. The recorder uses -1 for threads that were not started through start_thread.
  int id = 0;
  // This flag, not the clock, is what a sleeping thread waits on. Moving the time alone therefore
  // releases nobody.
  bool sleeping = false;  // set by the thread itself, cleared only by the waker
  bool ended = false;
  // An absolute virtual time, so a change of the clock during the sleep lengthens or shortens the
  // sleep.
  std::int64_t wake_ms = 0;
};

// Null on a thread that start_thread did not create, such as a test's main thread. sleep_ms uses
// this to choose between waiting for the clock and driving it.
thread_local ThreadInfo* t_self = nullptr;

// Takes the address in network byte order and gives its dotted text. send_arp looks up arp_replies
// with this text, so the keys given to set_arp_reply must be in the same plain dotted form.
std::string ip_text(std::uint32_t net_order) {
  in_addr a{};
  a.s_addr = net_order;
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool parse_mac(const std::string& text, std::uint8_t out[6]) {
  unsigned v[6];
  char tail = 0;
  // The extra %c detects trailing text: six pairs alone give 6 conversions, while six pairs
  // followed by "x" give 7 and are refused. On failure out is left untouched.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
  return true;
}

// Errors are dropped. A folder that already exists is fine, which matters when PAL_SIM_ROOT names
// one from an earlier run.
void make_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

}  // namespace

struct World::State {
  std::mutex m;
  std::condition_variable clock_cv;   // thread state and clock changes
  std::condition_variable record_cv;  // new records
  // Taken before m and held for the whole advance. m itself is released between steps, because the
  // woken threads need it to get back to sleep.
  std::mutex advance_m;               // one advance at a time

  // Clock and threads.
  std::int64_t now = kStartMs;
  // Each ThreadInfo is pointed to by its thread's t_self, so entries are appended and not removed,
  // even after the thread ends. A vector would move them as it grew.
  std::deque<ThreadInfo> threads;  // stable addresses
  int next_thread_id = 1;

  // Folders.
  std::string root, exe, windows, log, data;

  // Scripted machine.
  std::string host_name = "sim-pc.office.lan";
  std::vector<Adapter> adapters;
  std::string link_mac;
  std::vector<ArpEntry> arp_table;
  // Dotted address to MAC text and result code. A code other than 0 is returned instead of the
  // MAC.
  std::map<std::string, std::pair<std::string, std::uint32_t>> arp_replies;
  std::set<std::string> ping_answers;
  std::uint32_t in_receives = 0;
  std::uint32_t in_receives_fail = 0;
  std::vector<SocketEntry> sockets;
  std::map<std::string, ProgramScript> programs;
  int next_pid = 1000;
  // Keyed by key path and value name. Both are compared exactly, including case.
  std::map<std::pair<std::string, std::string>, std::string> registry;

  // Scripted host.
  std::vector<PolicyEntry> policies;
  std::map<std::string, std::string> alarm_msgs;
  std::map<int, std::string> language{{800, "Unauthorized network access"},
                                      {801, "Network access restored"}};
  // Answers used up one by one by report_to_core. Once the queue is empty, core_default is given.
  std::deque<int> core_statuses;
  int core_default = 0;
  std::string user = "sim-user", agent_server = "198.18.0.10", agent_title = "Sim Agent";

  // Recorder.
  std::uint64_t record_seq = 0;
  std::vector<HostCall> host_calls;
  std::vector<ProcessRun> runs;
  std::vector<RegWrite> reg_ops;
  std::vector<LogLine> logs;
  std::vector<CoreReport> core_reports;
  // CoreReport holds a pointer into this deque. Appending to a deque leaves earlier elements where
  // they are, so those pointers stay valid as more reports arrive.
  std::deque<std::vector<UnauthorizedAccessReport_Local>> report_copies;  // stable addresses
  std::vector<std::string> pings;
  std::vector<std::string> arp_requests;

  // Call with m held.
  void recorded() {
    // A growing count rather than a flag, so several waiters can each compare it with the value
    // they saw last. It is not reset, even by clear_records().
    ++record_seq;
    record_cv.notify_all();
  }
  // Takes m itself, and the mutex is not recursive, so a caller that already holds m must append
  // to host_calls directly, as report_to_core does.
  void host_call(std::string name, std::vector<std::string> args) {
    std::lock_guard<std::mutex> lk(m);
    host_calls.push_back(HostCall{std::move(name), std::move(args), now});
    recorded();
  }
  // Call with m held: every live registered thread other than the caller sleeps.
  bool all_asleep() const {
    // The caller is left out because a registered thread that calls advance() or settle() is
    // itself awake and would otherwise wait for itself. With no registered threads the answer is
    // true.
    for (const ThreadInfo& t : threads)
      if (!t.ended && !t.sleeping && &t != t_self) return false;
    return true;
  }
};

World::World() : s_(new State) {
  const char* env = std::getenv("PAL_SIM_ROOT");
  // A root given through the environment is used as it is and is not deleted at exit. An empty
  // variable counts as unset.
  if (env && *env) {
    s_->root = env;
    make_dir(s_->root);
  } else {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/pal_sim_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) {
      std::perror("pal::sim: mkdtemp");
      std::abort();
    }
    s_->root = made;
    // A folder of our own making goes with the process (PAL_SIM_KEEP keeps it for a look).
    static std::string* made_root = new std::string(s_->root);
    if (!std::getenv("PAL_SIM_KEEP"))
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*made_root, ec);
      });
  }
  // The four paths are set here and not changed afterwards, which is why their getters read them
  // without the lock.
  s_->exe = s_->root + "/exe";
  s_->windows = s_->root + "/windows";
  s_->log = s_->root + "/log";
  s_->data = s_->root + "/data";
  make_dir(s_->exe);
  make_dir(s_->windows + "/KeshAgentPublicSysParkAll");
  make_dir(s_->log);
  make_dir(s_->data);
}

World& World::install() {
  // Never destroyed: the plug-in's threads may still use it while the process exits.
  static World* world = [] {
    auto* w = new World();
    pal::install_os(w);
    pal::install_host(w);
    return w;
  }();
  return *world;
}

World& World::get() { return install(); }

// ---------------------------------------------------------------- virtual clock

void World::set_time_ms(std::int64_t epoch_ms) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->now = epoch_ms;
  s_->clock_cv.notify_all();
}

std::int64_t World::time_ms() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->now;
}

// Moves the clock from one wake time to the next instead of in one jump, so each thread runs at
// the time it asked for. Say A sleeps 100 ms in a loop, B sleeps 250 ms and the call is
// advance(300): the clock stops at 100 and 200 for A, at 250 for B and at 300 for A again. A's
// next wake time, 400, is past the target, so the call ends.
void World::advance(std::int64_t ms) {
  if (ms < 0) ms = 0;
  std::lock_guard<std::mutex> serial(s_->advance_m);
  std::int64_t target;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    // The target is fixed before settle(), so time that passes in real terms while threads finish
    // their work does not count.
    target = s_->now + ms;
  }
  // Threads that are still running may be about to sleep. Their wake times must be known before
  // the earliest one can be picked. If they do not settle, the clock still reaches the target, but
  // nobody is woken in this call.
  if (!settle()) {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->now < target) s_->now = target;
    return;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(s_->m);
      bool any = false;
      std::int64_t next = 0;
      for (const ThreadInfo& t : s_->threads) {
        if (t.ended || !t.sleeping || &t == t_self) continue;
        // Finds the earliest wake time up to and including the target. The scan is repeated for
        // each step, because a woken thread may have gone back to sleep with a new time that is
        // also due.
        if (t.wake_ms <= target && (!any || t.wake_ms < next)) {
          next = t.wake_ms;
          any = true;
        }
      }
      if (!any) {
        if (s_->now < target) s_->now = target;
        break;
      }
      // After a forward set_time_ms() the earliest wake time can lie behind the clock. The sleeper
      // is then released without turning the clock back.
      if (next > s_->now) s_->now = next;
      // All threads due at this time are released together. The flag is cleared here, under the
      // lock, and not by the woken thread. Otherwise the settle() below could see that thread as
      // still asleep before it had a chance to run, and the clock would move on too early.
      for (ThreadInfo& t : s_->threads)
        if (!t.ended && t.sleeping && &t != t_self && t.wake_ms <= s_->now) t.sleeping = false;
      s_->clock_cv.notify_all();
    }
    if (!settle()) {
      // A thread that does not come back to sleep would make every further step wait for
      // the guard again: give up on the rest of this advance.
      std::lock_guard<std::mutex> lk(s_->m);
      if (s_->now < target) s_->now = target;
      return;
    }
  }
  settle();
}

// Turns the clock back without touching wake times. A thread that had 100 ms left has 1100 ms left
// after set_back(1000). No notification is needed, since neither the sleepers nor settle() wait on
// the time itself.
void World::set_back(std::int64_t ms) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->now -= ms;
}

// Waits in real time until all_asleep() holds. A timeout adds a test failure that names the busy
// threads and returns false, and the test goes on running. Must be called without m.
bool World::settle(int real_timeout_ms) {
  std::unique_lock<std::mutex> lk(s_->m);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  if (s_->clock_cv.wait_until(lk, deadline, [this] { return s_->all_asleep(); })) return true;
  std::ostringstream busy;
  for (const ThreadInfo& t : s_->threads)
    if (!t.ended && !t.sleeping && &t != t_self) busy << " #" << t.id;
  // The ids were collected under the lock. It is released here so that the test framework's
  // reporting does not run while the world is locked.
  lk.unlock();
  ADD_FAILURE() << "pal::sim::World::settle: registered thread(s)" << busy.str()
                << " did not go back to sleep within " << real_timeout_ms
                << " ms of real time (blocked outside Sleep, or busy)";
  return false;
}

// Unlike all_asleep(), this count and live_threads() make no exception for the caller.
int World::sleeping_threads() {
  std::lock_guard<std::mutex> lk(s_->m);
  int n = 0;
  for (const ThreadInfo& t : s_->threads) n += (!t.ended && t.sleeping) ? 1 : 0;
  return n;
}

int World::live_threads() {
  std::lock_guard<std::mutex> lk(s_->m);
  int n = 0;
  for (const ThreadInfo& t : s_->threads) n += t.ended ? 0 : 1;
  return n;
}

std::int64_t World::now_ms() { return time_ms(); }

void World::sleep_ms(std::uint32_t ms) {
  // Yields without marking the thread as asleep or moving the clock. A registered thread that
  // loops on zero-length sleeps therefore stays busy for settle().
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  ThreadInfo* self = t_self;
  // An unregistered thread has nobody to wake it, so its sleep drives the clock: a test that
  // sleeps 500 ms moves the world by 500 ms and runs whatever falls due.
  if (!self) {
    advance(ms);
    return;
  }
  std::unique_lock<std::mutex> lk(s_->m);
  // Set before sleeping and under the same lock, so advance() cannot see the flag with an old wake
  // time.
  self->wake_ms = s_->now + ms;
  self->sleeping = true;
  // settle() and the sleepers share this condition variable, so notify_one could wake another
  // sleeper and leave settle() waiting.
  s_->clock_cv.notify_all();
  s_->clock_cv.wait(lk, [self] { return !self->sleeping; });
}

// The entry is added before the thread exists and starts as not sleeping. A settle() right after
// this call thus waits for the new thread even if the system has not yet run it.
void World::start_thread(std::function<void()> body) {
  ThreadInfo* info;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->threads.emplace_back();
    info = &s_->threads.back();
    info->id = s_->next_thread_id++;
  }
  State* st = s_;
  // The thread is detached and keeps using the state through st, so the state must outlive it. The
  // installed world does, as it is not destroyed.
  std::thread([st, info, body = std::move(body)] {
    t_self = info;
    body();
    std::lock_guard<std::mutex> lk(st->m);
    // An ended thread no longer counts for settle(), so the notification may be what lets a
    // waiting advance() continue.
    info->ended = true;
    info->sleeping = false;
    st->clock_cv.notify_all();
  }).detach();
}

// ---------------------------------------------------------------- folders

std::string World::exe_dir() { return s_->exe; }
std::string World::windows_dir() { return s_->windows; }
std::string World::log_dir() { return s_->log; }
std::string World::data_dir() { return s_->data; }

std::string World::host_name() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->host_name;
}

// ---------------------------------------------------------------- scripted machine

void World::set_adapters(std::vector<Adapter> adapters) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->adapters = std::move(adapters);
}

void World::set_link_mac(const std::string& mac) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->link_mac = mac;
}

void World::set_arp_table(std::vector<ArpEntry> table) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->arp_table = std::move(table);
}

void World::set_arp_reply(const std::string& ip, const std::string& mac, std::uint32_t code) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->arp_replies[ip] = {mac, code};
}

void World::clear_arp_replies() {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->arp_replies.clear();
}

void World::set_ping_answer(const std::string& host, bool answers) {
  std::lock_guard<std::mutex> lk(s_->m);
  // Hosts are matched by the exact text passed to ping(). A host that was not set does not answer.
  if (answers)
    s_->ping_answers.insert(host);
  else
    s_->ping_answers.erase(host);
}

// With a fail_code other than 0, ip_in_receives() returns that code and leaves its output alone.
// Setting the value again with code 0 ends the failure.
void World::set_in_receives(std::uint32_t value, std::uint32_t fail_code) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->in_receives = value;
  s_->in_receives_fail = fail_code;
}

void World::add_in_receives(std::uint32_t delta) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->in_receives += delta;  // unsigned: wraps at 2^32 like the real counter
}

void World::set_connections(std::vector<SocketEntry> sockets) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->sockets = std::move(sockets);
}

void World::set_program(const std::string& name, ProgramScript script) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->programs[name] = std::move(script);
}

void World::set_host_name(const std::string& name) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->host_name = name;
}

// Makes mac the link MAC and gives its adapter this address. A known adapter has its first address
// replaced, keeping the mask and any further addresses. For an unknown MAC an adapter is added.
void World::set_main_ip_mac(const std::string& ip, const std::string& mac) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->link_mac = mac;
  for (Adapter& a : s_->adapters) {
    if (a.mac != mac) continue;
    if (a.ips.empty())
      a.ips.push_back(NetAddr{ip, "255.255.255.0"});
    else
      a.ips.front().ip = ip;
    return;
  }
  Adapter a;
  // Name and index follow from the list size before the insert: the first adapter is eth0 with
  // index 2, the next eth1 with index 3.
  a.name = "eth" + std::to_string(s_->adapters.size());
  a.desc = "Simulated Ethernet";
  a.mac = mac;
  a.index = static_cast<unsigned>(s_->adapters.size() + 2);
  a.up = true;
  a.ips.push_back(NetAddr{ip, "255.255.255.0"});
  s_->adapters.push_back(std::move(a));
}

int World::adapters(std::vector<Adapter>& out) {
  std::lock_guard<std::mutex> lk(s_->m);
  out = s_->adapters;
  return 0;
}

std::string World::link_mac() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->link_mac;
}

int World::arp_table(std::vector<ArpEntry>& out) {
  std::lock_guard<std::mutex> lk(s_->m);
  out = s_->arp_table;
  return 0;
}

std::uint32_t World::send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[6]) {
  const std::string d = ip_text(dest), from = ip_text(src);
  std::lock_guard<std::mutex> lk(s_->m);
  // Recorded before the answer is looked up, so requests that fail show up too.
  s_->arp_requests.push_back(d + " from " + from);
  s_->recorded();
  auto it = s_->arp_replies.find(d);
  if (it == s_->arp_replies.end()) return 31;  // no answer in time
  // A scripted code takes precedence over the MAC. A MAC text that cannot be parsed, or a null
  // mac, gives the same result as no answer.
  if (it->second.second != 0) return it->second.second;
  if (!mac || !parse_mac(it->second.first, mac)) return 31;
  return 0;
}

int World::ping(const std::string& host) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->pings.push_back(host);
  s_->recorded();
  // Follows the exit convention of a command: 0 means the host answered, 1 that it did not.
  return s_->ping_answers.count(host) ? 0 : 1;
}

std::uint32_t World::ip_in_receives(std::uint32_t& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  if (s_->in_receives_fail != 0) return s_->in_receives_fail;
  value = s_->in_receives;
  return 0;
}

int World::connections(std::vector<SocketEntry>& out) {
  std::lock_guard<std::mutex> lk(s_->m);
  out = s_->sockets;
  return 0;
}

// Plays a program by its script instead of starting one. The first word of the command line must
// equal a name given to set_program. Runs that fail to start are recorded as well.
ProcessResult World::run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms) {
  (void)timeout_ms;
  const std::vector<std::string> words = HCmdLine::split(cmd_line);
  ProgramScript script;
  bool known = false;
  ProcessResult r;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    if (!words.empty()) {
      auto it = s_->programs.find(words.front());
      if (it != s_->programs.end()) {
        // Copied, because the file is written after the lock is released and set_program may
        // replace the script meanwhile.
        script = it->second;
        known = true;
      }
    }
    // Failed starts use up no pid, so the first run that starts gets 1000 and the next 1001.
    if (known && script.error == 0) r.pid = s_->next_pid++;
  }
  if (!known) {
    r.status = RunStatus::failed_to_start;
    r.error = 2;  // the file was not found
  } else if (script.error != 0) {
    r.status = RunStatus::failed_to_start;
    r.error = script.error;
  } else {
    r.exit_code = script.exit_code;
    if (script.write_output) {
      // Starts after the program name and stops one word early, so that words[i + 1] exists. An
      // --output as the last word is ignored, and only the first one with a value counts.
      for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] != "--output") continue;
        std::string path = words[i + 1];
        for (char& c : path)
          if (c == '\\') c = '/';
        // Backslashes have become slashes by now. With workdir "/w", the argument "out\a.txt"
        // gives "/w/out/a.txt", while a path that starts with a slash is kept.
        if (!path.empty() && path.front() != '/' && !workdir.empty()) path = workdir + "/" + path;
        // Like the real tool, it writes into an existing folder only.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        if (f) f << script.output_content;
        break;
      }
    }
  }
  // Recorded once the run is over, so that a waiter that sees the run also sees its file.
  std::lock_guard<std::mutex> lk(s_->m);
  s_->runs.push_back(ProcessRun{cmd_line, workdir, s_->now});
  s_->recorded();
  return r;
}

// ---------------------------------------------------------------- registry

RegStatus World::reg_get(const std::string& key, const std::string& name, std::string& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  auto it = s_->registry.find({key, name});
  const bool found = it != s_->registry.end();
  if (found) value = it->second;
  s_->reg_ops.push_back(RegWrite{"get", key, name, found ? it->second : std::string(), s_->now});
  s_->recorded();
  return found ? RegStatus::found : RegStatus::absent;
}

bool World::reg_set(const std::string& key, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->registry[{key, name}] = value;
  s_->reg_ops.push_back(RegWrite{"set", key, name, value, s_->now});
  s_->recorded();
  return true;
}

// Recorded even when there was nothing to delete, so reg_writes() shows the attempt.
RegStatus World::reg_delete(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lk(s_->m);
  const bool found = s_->registry.erase({key, name}) > 0;
  s_->reg_ops.push_back(RegWrite{"delete", key, name, "", s_->now});
  s_->recorded();
  return found ? RegStatus::found : RegStatus::absent;
}

// The map is ordered by key and then name, so the names come out sorted. A key exists here only
// through its values: once the last one is deleted it is reported as absent.
RegStatus World::reg_list(const std::string& key, std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lk(s_->m);
  names.clear();
  for (const auto& [k, v] : s_->registry)
    if (k.first == key) names.push_back(k.second);
  s_->reg_ops.push_back(RegWrite{"list", key, "", "", s_->now});
  s_->recorded();
  return names.empty() ? RegStatus::absent : RegStatus::found;
}

// Sets up a value without recording it, so reg_writes() shows just what the runtime did.
// reg_value() is the matching read that leaves no trace.
void World::reg_preset(const std::string& key, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->registry[{key, name}] = value;
}

bool World::reg_value(const std::string& key, const std::string& name, std::string& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  auto it = s_->registry.find({key, name});
  if (it == s_->registry.end()) return false;
  value = it->second;
  return true;
}

void World::on_log_line(const std::string& log_name, const std::string& line) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->logs.push_back(LogLine{log_name, line, s_->now, t_self ? t_self->id : -1});
  s_->recorded();
}

// ---------------------------------------------------------------- scripted host

void World::set_policies(std::vector<PolicyEntry> entries) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->policies = std::move(entries);
}

void World::set_alarm_msg(const std::string& pid, const std::string& msg) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->alarm_msgs[pid] = msg;
}

void World::set_language_text(int id, const std::string& text) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->language[id] = text;
}

// Kept in the shared event centre and not in the world's state, so the world's lock is not
// involved.
void World::set_online(bool online) { HEventCenter::ins().mb_online.store(online); }

// Also drops answers still queued, so call it before push_core_status(). After set_core_status(0),
// push_core_status(5) and push_core_status(7), three reports are answered with 5, 7 and 0.
void World::set_core_status(int default_status) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->core_statuses.clear();
  s_->core_default = default_status;
}

void World::push_core_status(int status) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->core_statuses.push_back(status);
}

void World::set_identity(const std::string& user, const std::string& agent_server,
                         const std::string& agent_title) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->user = user;
  s_->agent_server = agent_server;
  s_->agent_title = agent_title;
}

int World::policies(std::vector<PolicyEntry>& out) {
  std::lock_guard<std::mutex> lk(s_->m);
  out = s_->policies;
  return 0;
}

// An unknown pid gives an empty text, as an unknown id does in language_text().
std::string World::alarm_msg(const std::string& pid) {
  std::lock_guard<std::mutex> lk(s_->m);
  auto it = s_->alarm_msgs.find(pid);
  return it == s_->alarm_msgs.end() ? std::string() : it->second;
}

std::string World::language_text(int id) {
  std::lock_guard<std::mutex> lk(s_->m);
  auto it = s_->language.find(id);
  return it == s_->language.end() ? std::string() : it->second;
}

void World::pop_alarm_message(const std::string& message, const std::string& title,
                              const std::string& kind) {
  s_->host_call("pop_alarm_message", {message, title, kind});
}
void World::pmm_set_repop(const std::string& kind) { s_->host_call("pmm_set_repop", {kind}); }
void World::pmm_cancel_repop(const std::string& kind) {
  s_->host_call("pmm_cancel_repop", {kind});
}
void World::pmm_set_cannot_close(const std::string& kind) {
  s_->host_call("pmm_set_cannot_close", {kind});
}
void World::pmm_set_can_close(const std::string& kind) {
  s_->host_call("pmm_set_can_close", {kind});
}
void World::pop_msg(const std::string& message, const std::string& kind) {
  s_->host_call("pop_msg", {message, kind});
}

int World::network_control(int value, int mode, const std::string& text) {
  // The recorded name differs from the method's, so tests must look for "msg_network_control".
  // Likewise report_to_core is recorded as "report_void_to_core".
  s_->host_call("msg_network_control", {std::to_string(value), std::to_string(mode), text});
  return 0;
}

// The scripted answer goes out through status. The return value is 0 whatever the answer is.
int World::report_to_core(const std::string& plug_name, const std::string& cata_name,
                          const std::vector<UnauthorizedAccessReport_Local>& report, int reserved,
                          int& status) {
  std::lock_guard<std::mutex> lk(s_->m);
  int answer = s_->core_default;
  if (!s_->core_statuses.empty()) {
    answer = s_->core_statuses.front();
    s_->core_statuses.pop_front();
  }
  status = answer;
  // The report is copied first, because the CoreReport below needs the address of the copy.
  s_->report_copies.push_back(report);
  s_->core_reports.push_back(
      CoreReport{plug_name, cata_name, &s_->report_copies.back(), answer, s_->now});
  s_->host_calls.push_back(HostCall{"report_void_to_core",
                                    {plug_name, cata_name, std::to_string(report.size()),
                                     std::to_string(reserved), std::to_string(answer)},
                                    s_->now});
  s_->recorded();
  return 0;
}

std::string World::user_name() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->user;
}
std::string World::agent_server() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->agent_server;
}
std::string World::agent_title() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->agent_title;
}

// ---------------------------------------------------------------- recorder

std::vector<HostCall> World::host_calls() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->host_calls;
}

std::vector<ProcessRun> World::process_runs() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->runs;
}

std::vector<RegWrite> World::reg_writes() {
  std::lock_guard<std::mutex> lk(s_->m);
  std::vector<RegWrite> out;
  for (const RegWrite& w : s_->reg_ops)
    if (w.op == "set" || w.op == "delete") out.push_back(w);
  return out;
}

std::vector<RegWrite> World::reg_ops() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->reg_ops;
}

// An empty name means all logs, here and in log_texts().
std::vector<LogLine> World::log_lines(const std::string& log) {
  std::lock_guard<std::mutex> lk(s_->m);
  if (log.empty()) return s_->logs;
  std::vector<LogLine> out;
  for (const LogLine& l : s_->logs)
    if (l.log == log) out.push_back(l);
  return out;
}

std::vector<std::string> World::log_texts(const std::string& log) {
  std::lock_guard<std::mutex> lk(s_->m);
  std::vector<std::string> out;
  for (const LogLine& l : s_->logs)
    if (log.empty() || l.log == log) out.push_back(l.text);
  return out;
}

std::vector<CoreReport> World::core_reports() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->core_reports;
}

std::vector<std::string> World::pings() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->pings;
}

std::vector<std::string> World::arp_requests() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->arp_requests;
}

// Empties the recorded lists but leaves the scripted machine and host, the registry and the clock
// as they are.
void World::clear_records() {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->host_calls.clear();
  s_->runs.clear();
  s_->reg_ops.clear();
  s_->logs.clear();
  s_->core_reports.clear();  // the copies stay: a test may still hold their pointers
  s_->pings.clear();
  s_->arp_requests.clear();
  // Counts as a change, so a wait_for() in progress checks its condition again against the emptied
  // lists.
  s_->recorded();
}

// The real-time deadline covers all tries together. Wakes for new records, and does not move the
// virtual clock, so a sleeping thread needs an advance() from elsewhere.
bool World::wait_for(const std::function<bool()>& pred, int real_timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> lk(s_->m);
      // The count is taken before pred runs, so a record made between the check and the wait is
      // noticed: the count then differs from seen and the wait returns at once.
      seen = s_->record_seq;
    }
    // pred reads the recorder, which takes the lock itself.
    if (pred()) return true;
    std::unique_lock<std::mutex> lk(s_->m);
    if (!s_->record_cv.wait_until(lk, deadline, [&] { return s_->record_seq != seen; })) {
      lk.unlock();
      // Runs without the lock for the same reason as above, and catches a condition that became
      // true without a new record.
      return pred();
    }
  }
}

}  // namespace pal::sim
