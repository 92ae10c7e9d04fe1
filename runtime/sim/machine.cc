// The world's scripted machine: folders, links, ARP, pings, counters, programs and the
// registry, as scripted; its failures come from the FaultOs in front of it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/HProcess.h"
#include "runtime/os/portable_fs.h"
#include "runtime/sim/world_state.h"

namespace pal::sim {

namespace {

// Plays the operating system for the simulated world. Setters load scripted answers into the
// shared WorldState, and the Os members read them back under its one mutex, s_->m. Members that
// keep a record change the state, append an event and call recorded() within a single hold of that
// lock, so a reader finds the two in step. World joins the parts: its constructor makes the
// folders, and install() puts the FaultOs in front of the machine. Program runs sleep on the Clock
// with the lock released, so other threads can go on using the world meanwhile.
std::string ip_text(std::uint32_t net_order) {
  in_addr a{};
  a.s_addr = net_order;
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The trailing %c catches leftover text: "aa:bb:cc:dd:ee:ff" converts 6 fields, while
// "aa:bb:cc:dd:ee:ff0" converts 7 and is refused. On failure out is left untouched.
bool parse_mac(const std::string& text, std::uint8_t out[6]) {
  unsigned v[6];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
  return true;
}

void make_dir(const std::string& path) {
  // The error_code overload does not throw, and a folder that already exists is no error, so a
  // second process can start on the same PAL_SIM_ROOT.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

}  // namespace

// Clock is the first base, so it is already built when Machine takes *this as its Clock&. faults_
// is a member and comes after all the bases, so the Machine it is given is complete.
World::World(WorldState* s)
    : Clock(s),
      Machine(s, *this),
      ScriptedHost(s),
      Recorder(s),
      faults_(static_cast<Machine&>(*this)) {
  // A call that the fault layer fails is written down by record_fault, in the shape the machine
  // uses for its own calls, so tests read one record for both.
  faults_.set_observer([this](const OsCall& call, const Fault& f) { record_fault(call, f); });
  const char* env = std::getenv("PAL_SIM_ROOT");
  if (env && *env) {
    s->root = env;
    make_dir(s->root);
  } else {
    const std::string made_dir = pal::fs::make_temp_dir("pal_sim_");
    // made points into made_dir, which therefore has to stay in scope until s->root has copied the
    // text.
    const char* made = made_dir.empty() ? nullptr : made_dir.c_str();
    if (!made) {
      std::perror("pal::sim: mkdtemp");
      std::abort();
    }
    s->root = made;
    // A folder of our own making goes with the process (PAL_SIM_KEEP keeps it for a look).
    static std::string* made_root = new std::string(s->root);
    // atexit takes a plain function pointer, so the lambda can capture nothing and reaches the
    // path through the static. That string is on the heap and never deleted, which keeps it
    // readable whatever the order in which statics are destroyed at exit.
    if (!std::getenv("PAL_SIM_KEEP"))
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*made_root, ec);
      });
  }
  s->exe = s->root + "/exe";
  s->windows = s->root + "/windows";
  s->log = s->root + "/log";
  s->data = s->root + "/data";
  make_dir(s->exe);
  make_dir(s->windows + "/KeshAgentPublicSysParkAll");
  make_dir(s->log);
  make_dir(s->data);
}

// The static is initialised once even when several threads make the first call, so the Os, the
// host and the log listener are each registered a single time. The casts pick the base that each
// registration needs.
World& World::install() {
  // Never destroyed: the plug-in's threads may still use it while the process exits.
  static World* world = [] {
    auto* w = new World(new WorldState);
    pal::install_os(&w->faults());
    pal::install_host(static_cast<ScriptedHost*>(w));
    pal::add_log_listener(static_cast<Recorder*>(w));
    return w;
  }();
  return *world;
}

World& World::get() { return install(); }

// Splits a script in two: the machine gets it with error set to 0, and a non-zero error becomes a
// fault on run_process. The fault of an earlier script is removed first, so a program scripted
// with error 5 and then with error 0 starts normally the second time.
void World::set_program(const std::string& name, ProgramScript script) {
  const int error = script.error;
  script.error = 0;
  Machine::set_program(name, std::move(script));
  std::lock_guard<std::mutex> lk(program_faults_m_);
  auto it = program_faults_.find(name);
  if (it != program_faults_.end()) {
    faults_.clear(it->second);
    program_faults_.erase(it);
  }
  if (error == 0) return;
  // The program as the machine finds it: the first word of the command line.
  auto runs_it = [name](const OsCall& c) {
    // Splits the command line as Machine::run_process does, so the fault hits the same runs that
    // the script would have answered. name is captured by value because the fault outlives this
    // call.
    const std::vector<std::string> words = HCmdLine::split(c.args.at(0));
    return !words.empty() && words.front() == name;
  };
  // The number that add returns is kept, so that the next script of this program clears this fault
  // and no other.
  program_faults_[name] = faults_.add({.call = "run_process", .when = runs_it, .error = error});
}

// ---------------------------------------------------------------- clock

std::int64_t Machine::now_ms() { return clock_.time_ms(); }
void Machine::sleep_ms(std::uint32_t ms) { clock_.sleep(ms); }
void Machine::start_thread(std::function<void()> body) { clock_.spawn(std::move(body)); }

// ---------------------------------------------------------------- folders

std::string Machine::exe_dir() { return s_->exe; }
// The folder paths are read without the lock because the constructor sets them before install()
// hands the machine out. host_name can be changed by its setter at any time, so it does take the
// lock.
std::string Machine::windows_dir() { return s_->windows; }
std::string Machine::log_dir() { return s_->log; }
std::string Machine::data_dir() { return s_->data; }

std::string Machine::host_name() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->host_name;
}

// ---------------------------------------------------------------- links and probes

void Machine::set_adapters(std::vector<Adapter> adapters) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->adapters = std::move(adapters);
}

void Machine::set_link_mac(const std::string& mac) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->link_mac = mac;
}

void Machine::set_arp_table(std::vector<ArpEntry> table) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->arp_table = std::move(table);
}

void Machine::set_arp_reply(const std::string& ip, const std::string& mac, std::uint32_t code) {
  set_arp_answer(ip, mac, code, 6);
}

void Machine::set_arp_answer(const std::string& ip, const std::string& mac, std::uint32_t code,
                           std::uint32_t len) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->arp_replies[ip] = ArpAnswer{mac, code, len};
}

void Machine::clear_arp_replies() {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->arp_replies.clear();
}

void Machine::set_ping_answer(const std::string& host, bool answers) {
  std::lock_guard<std::mutex> lk(s_->m);
  if (answers)
    s_->ping_answers.insert(host);
  else
    s_->ping_answers.erase(host);
}

void Machine::set_in_receives(std::uint32_t value) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->in_receives = value;
}

void Machine::add_in_receives(std::uint32_t delta) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->in_receives += delta;  // unsigned: wraps at 2^32 like the real counter
}

void Machine::set_connections(std::vector<SocketEntry> sockets) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->sockets = std::move(sockets);
}

void Machine::set_program(const std::string& name, ProgramScript script) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->programs[name] = std::move(script);
}

void Machine::set_host_name(const std::string& name) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->host_name = name;
}

// The adapter is found by exact text, so the mac must match in letter case too. On a match only
// the first address changes; its other fields and any further addresses stay.
void Machine::set_main_ip_mac(const std::string& ip, const std::string& mac) {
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
  // Name and index both come from the count before the new adapter is added: with two adapters
  // present, the third becomes "eth2" with index 4.
  a.name = "eth" + std::to_string(s_->adapters.size());
  a.desc = "Simulated Ethernet";
  a.mac = mac;
  a.index = static_cast<unsigned>(s_->adapters.size() + 2);
  a.up = true;
  a.ips.push_back(NetAddr{ip, "255.255.255.0"});
  s_->adapters.push_back(std::move(a));
}

int Machine::adapters(std::vector<Adapter>& out) {
  std::lock_guard<std::mutex> lk(s_->m);
  out = s_->adapters;
  return 0;
}

std::string Machine::link_mac() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->link_mac;
}

int Machine::arp_table(std::vector<ArpEntry>& out) {
  std::lock_guard<std::mutex> lk(s_->m);
  out = s_->arp_table;
  return 0;
}

// Every request is recorded, answered or not. len is zeroed first, so any result other than
// success reports a length of 0.
std::uint32_t Machine::send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                              std::uint32_t& len) {
  const std::string d = ip_text(dest), from = ip_text(src);
  std::lock_guard<std::mutex> lk(s_->m);
  s_->arp_requests.push_back(d + " from " + from);
  len = 0;
  std::uint32_t code = 31;  // no answer in time
  auto it = s_->arp_replies.find(d);
  if (it != s_->arp_replies.end()) {
    code = it->second.code;
    if (code == 0) {
      std::uint8_t six[6] = {0};
      if (!parse_mac(it->second.mac, six)) {
        // A scripted success whose mac does not parse is turned into the same timeout as an
        // unknown destination.
        code = 31;
      } else {
        // The caller's buffer holds 8 bytes, so the reported length is capped there, while at most
        // the 6 parsed bytes are copied. A scripted length of 4 gives 4 bytes and zeros after
        // them; 8 gives all 6 and two zeros; 20 is reported as 8.
        len = std::min<std::uint32_t>(it->second.len, 8);
        if (mac) {
          std::memset(mac, 0, 8);
          std::memcpy(mac, six, std::min<std::uint32_t>(len, 6));
        }
      }
    }
  }
  s_->event("arp", {d, from, std::to_string(code), std::to_string(len)});
  s_->recorded();
  return code;
}

int Machine::ping(const std::string& host) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->pings.push_back(host);
  // 0 means the host answered. The name is compared as text, so an address and a host name for the
  // same machine are scripted separately.
  const int r = s_->ping_answers.count(host) ? 0 : 1;
  s_->event("ping", {host, std::to_string(r)});
  s_->recorded();
  return r;
}

std::uint32_t Machine::ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) {
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    last_error = 0;
    value = s_->in_receives;
    s_->event("ip_stats", {"0", "0", std::to_string(value)});
    s_->recorded();
    // Swapping with an empty function takes the hook out of its slot, so it runs once, and it may
    // set a new hook for the read after.
    after.swap(s_->after_in_receives);
  }
  // Called after the lock is released, because the hook may use setters that lock s_->m themselves
  // and would deadlock. value is already taken, so a change made here shows in the next read only.
  if (after) after();
  return 0;
}

void Machine::on_next_in_receives_read(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->after_in_receives = std::move(fn);
}

int Machine::connections(std::vector<SocketEntry>& out) {
  std::lock_guard<std::mutex> lk(s_->m);
  out = s_->sockets;
  return 0;
}

// ---------------------------------------------------------------- programs

ProcessResult Machine::run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms) {
  // The script is copied under the lock and then played without it, so replacing the script during
  // a run does not affect that run. A process id is used up only when the program is known.
  const std::vector<std::string> words = HCmdLine::split(cmd_line);
  ProgramScript script;
  bool known = false;
  ProcessResult r;
  std::int64_t started;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    started = s_->wall();
    if (!words.empty()) {
      auto it = s_->programs.find(words.front());
      if (it != s_->programs.end()) {
        script = it->second;
        known = true;
      }
    }
    if (known) r.pid = s_->next_pid++;
    s_->event("run_start", {cmd_line, workdir, std::to_string(timeout_ms)});
    s_->recorded();
  }
  if (!known) {
    r.status = RunStatus::failed_to_start;
    r.error = 2;  // the file was not found
    return finish_run(cmd_line, workdir, started, r, timeout_ms);
  }
  // The run takes its virtual time; one that would outlast its deadline is killed there.
  const bool killed = script.hang || script.duration_ms > static_cast<std::int64_t>(timeout_ms);
  // With a timeout of 3000, a script of 5000 sleeps 3000 and is reported as timed out, while one
  // of exactly 3000 exits normally. A hanging script sleeps through the whole timeout.
  const std::int64_t takes = killed ? timeout_ms : script.duration_ms;
  for (std::int64_t left = takes; left > 0;) {
    // Long runs are slept in steps of at most 0x7FFFFFFF ms: a hang with a timeout of 4294967295
    // takes two full steps and one of 1 ms.
    const auto step = static_cast<std::uint32_t>(std::min<std::int64_t>(left, 0x7FFFFFFF));
    sleep_ms(step);
    left -= step;
  }
  if (killed) {
    r.status = RunStatus::timed_out;
    r.error = ETIMEDOUT;
    return finish_run(cmd_line, workdir, started, r, timeout_ms);
  }
  r.exit_code = script.exit_code;
  if (script.write_output) {
    // The search skips the program name and stops one word early, so an "--output" with nothing
    // after it is ignored. The first one that has a value wins. A killed run has returned before
    // this point and writes no file.
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] != "--output") continue;
      std::string path = words[i + 1];
      for (char& c : path)
        if (c == '\\') c = '/';
#ifdef _WIN32
      const bool absolute = std::filesystem::path(path).is_absolute();  // "C:/..." there
#else
      const bool absolute = !path.empty() && path.front() == '/';
#endif
      // A relative path is taken from workdir: "out\a.txt" in "/tmp/w" becomes "/tmp/w/out/a.txt".
      if (!path.empty() && !absolute && !workdir.empty()) path = workdir + "/" + path;
      // Like the real tool, it writes into an existing folder only.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      if (f) f << script.output_content;
      // Leaving the loop body closes the stream, so the content is flushed before finish_run
      // announces the run.
      break;
    }
  }
  return finish_run(cmd_line, workdir, started, r, timeout_ms);
}

// Recorded once the run is over, so that a waiter that sees the run also sees its file.
ProcessResult Machine::finish_run(const std::string& cmd_line, const std::string& workdir,
                                std::int64_t started, ProcessResult r, std::uint32_t timeout_ms) {
  std::lock_guard<std::mutex> lk(s_->m);
  ProcessRun run{cmd_line, workdir, started, s_->wall(), r.status, timeout_ms};
  s_->runs.push_back(run);
  static const char* const kStatus[] = {"exited", "timed_out", "failed_to_start"};
  // The status name is looked up by the enum's numeric value, so kStatus has to keep the order of
  // RunStatus.
  s_->event("run_end", {cmd_line, kStatus[static_cast<int>(r.status)], std::to_string(r.error),
                        std::to_string(r.exit_code)});
  s_->recorded();
  return r;
}

// ---------------------------------------------------------------- registry

RegStatus Machine::reg_get(const std::string& key, const std::string& name, std::string& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  auto it = s_->registry.find({key, name});
  const bool found = it != s_->registry.end();
  // value is written only when the name exists; for an absent one the caller's text stays as it
  // was.
  if (found) value = it->second;
  s_->reg_ops.push_back(RegWrite{"get", key, name, found ? it->second : std::string(), s_->wall()});
  s_->event("reg", {"get", key, name, found ? "found" : "absent"});
  s_->recorded();
  return found ? RegStatus::found : RegStatus::absent;
}

bool Machine::reg_set(const std::string& key, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->registry[{key, name}] = value;
  s_->reg_ops.push_back(RegWrite{"set", key, name, value, s_->wall()});
  s_->event("reg", {"set", key, name, "done", value});
  s_->recorded();
  // The scripted store itself accepts every write; a refusal comes from a fault and is recorded by
  // record_fault.
  return true;
}

RegStatus Machine::reg_delete(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lk(s_->m);
  const bool found = s_->registry.erase({key, name}) > 0;
  s_->reg_ops.push_back(RegWrite{"delete", key, name, "", s_->wall()});
  s_->event("reg", {"delete", key, name, found ? "found" : "absent"});
  s_->recorded();
  return found ? RegStatus::found : RegStatus::absent;
}

RegStatus Machine::reg_list(const std::string& key, std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lk(s_->m);
  names.clear();
  // Only names directly under this exact key are listed, not those of longer keys that begin with
  // it. A key without values cannot be told from one that does not exist: both are absent.
  for (const auto& [k, v] : s_->registry)
    if (k.first == key) names.push_back(k.second);
  s_->reg_ops.push_back(RegWrite{"list", key, "", "", s_->wall()});
  s_->event("reg", {"list", key, "", names.empty() ? "absent" : "found"});
  s_->recorded();
  return names.empty() ? RegStatus::absent : RegStatus::found;
}

// Leaves no entry in reg_ops or the events and does not call recorded(), so setting up a test
// neither shows in its record nor wakes a waiter.
void Machine::reg_preset(const std::string& key, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->registry[{key, name}] = value;
}

bool Machine::reg_value(const std::string& key, const std::string& name, std::string& value) {
  std::lock_guard<std::mutex> lk(s_->m);
  auto it = s_->registry.find({key, name});
  if (it == s_->registry.end()) return false;
  value = it->second;
  return true;
}

}  // namespace pal::sim
