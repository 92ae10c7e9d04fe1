// The simulated world for unit tests: a virtual clock, a scripted machine and host, and a
// recorder of everything the plug-in did. One World per process (install() makes it).
// Its parts are types of their own in files of their own: Clock (clock.cc, the clock and
// scheduler), Machine (machine.cc, the scripted machine and its registry, the Os),
// ScriptedHost (host.cc, the Host) and Recorder (recorder.cc); they share one state, one
// lock and one ordered record, and World is the facade over all four.
// The machine's calls fail on demand through the FaultOs in front of it (faults()), the
// host's by its scripted answers, so that failure paths can be driven like any other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/os/disk_os.h"
#include "runtime/os/host.h"
#include "runtime/os/os.h"
#include "runtime/sim/fault_os.h"

class UnauthorizedAccessReport_Local;

namespace pal::sim {

// One recorded host call: its name and its arguments as text, with the virtual time.
struct HostCall {
  std::string name;               // "pop_alarm_message", "pmm_set_repop", "msg_network_control", ...
  std::vector<std::string> args;  // in call order, numbers as decimal text
  std::int64_t at_ms = 0;
};

struct ProcessRun {
  std::string cmd_line;
  std::string workdir;
  std::int64_t at_ms = 0;   // when it started
  std::int64_t end_ms = 0;  // when it ended (or was killed)
  RunStatus status = RunStatus::exited;
  std::uint32_t timeout_ms = 0;  // the deadline it was given
};

struct RegWrite {
  std::string op;  // "get", "set", "delete" or "list"
  std::string key, name, value;
  std::int64_t at_ms = 0;
  bool failed = false;  // the store said error (a fault of the world's FaultOs)
};

// One entry of the world's single ordered record of everything.
struct Event {
  std::uint64_t seq = 0;        // order of recording
  std::int64_t at_ms = 0;       // wall clock
  std::int64_t sleep_at_ms = 0; // sleep clock (apart from the wall clock once that was shifted)
  int thread_id = -1;           // registered thread's number; -1: not registered (the test)
  // "log", "host", "run_start", "run_end", "reg", "ping", "arp", "ip_stats", "policies",
  // "alarm_msg", "language_text", "clock"
  std::string kind;
  std::vector<std::string> args;
};

struct LogLine {
  std::string log;   // "Quillfern" (shared) or "NetOut" ...
  std::string text;  // the line as written, without the newline
  std::int64_t at_ms = 0;
  int thread_id = -1;  // the writing thread's number in start order; -1: not registered
};

// What a scripted program does when run.
struct ProgramScript {
  int error = 0;                 // non-zero: could not start (World::set_program makes it a
                                 // fault of the run, never the machine's)
  unsigned exit_code = 0;
  bool write_output = false;     // write output_content to the path after "--output"
  std::string output_content;
  std::int64_t duration_ms = 0;  // virtual time the run takes (the caller sleeps through it)
  bool hang = false;             // never ends by itself: killed at its deadline
};

// A delivered report as the core saw it.
struct CoreReport {
  std::string plug_name, cata_name;
  std::vector<UnauthorizedAccessReport_Local>* copy = nullptr;  // owned by the world
  int status = 0;
  std::int64_t at_ms = 0;
};

struct WorldState;  // world_state.h: the one state (and lock, and record) the parts share

// The virtual clock and scheduler (clock.cc).
class Clock {
 public:
  explicit Clock(WorldState* s) : s_(s) {}

  // Virtual wall time starts at 2026-01-01 00:00:00 UTC unless set.
  void set_time_ms(std::int64_t epoch_ms);
  std::int64_t time_ms();
  // Moves virtual time forward by ms, waking sleepers in wake-up order and settling
  // after each wake-up, so that causes come before effects.
  void advance(std::int64_t ms);
  // Moves the clock back (a clock set back by the user); sleepers keep their wake-up times.
  void set_back(std::int64_t ms);
  // Sets the wall clock forward (delta > 0) or back (delta < 0) apart from the sleep clock:
  // sleepers wake as before, only what now_ms reads changes (a clock changed by the user
  // or the time service while threads sleep).
  void shift_wall_clock(std::int64_t delta_ms);
  std::int64_t sleep_clock_ms();  // the clock sleeps are measured on
  // Returns once every thread started through HIEUtil::Thread or start_thread is asleep
  // (or has ended). Fails the running test (and returns false) after real_timeout_ms.
  bool settle(int real_timeout_ms = 10000);
  // Number of registered threads now asleep / alive.
  int sleeping_threads();
  int live_threads();
  // Threads that call Sleep without being registered (the test's own thread calling an
  // entry point) advance the clock themselves by the time they sleep.

  // A sleep of the calling thread on the virtual clock, and a thread the clock schedules.
  void sleep(std::uint32_t ms);
  void spawn(std::function<void()> body);

 private:
  WorldState* s_;
};

// The scripted machine, the world's Os behind its faults (machine.cc): folders, links, ARP,
// pings, counters, programs, files and the registry, as scripted.
class Machine : public DiskOs {  // the disk is real
 public:
  Machine(WorldState* s, Clock& clock) : s_(s), clock_(clock) {}

  void set_adapters(std::vector<Adapter> adapters);
  void set_link_mac(const std::string& mac);
  void set_arp_table(std::vector<ArpEntry> table);
  // Result of an ARP request for a destination IP (dotted): a mac and code 0, or a code.
  void set_arp_reply(const std::string& ip, const std::string& mac, std::uint32_t code = 0);
  void clear_arp_replies();  // unknown destinations time out (code 31)
  // An answer with any result code and hardware-address length (code 0 with a length
  // other than 6 is a machine that says success and hands over something else).
  void set_arp_answer(const std::string& ip, const std::string& mac, std::uint32_t code,
                      std::uint32_t len);
  void set_ping_answer(const std::string& host, bool answers);  // default: silent
  void set_in_receives(std::uint32_t value);
  // Runs fn (once, outside the world's lock) right after the next counter read, so that a
  // test can change the world while a sample is being taken.
  void on_next_in_receives_read(std::function<void()> fn);
  void add_in_receives(std::uint32_t delta);
  void set_connections(std::vector<SocketEntry> sockets);
  // A program by its name as the command line gives it (first word, e.g. "Torvane.exe").
  void set_program(const std::string& name, ProgramScript script);
  void set_host_name(const std::string& name);
  void set_main_ip_mac(const std::string& ip, const std::string& mac);  // via adapters too

  // Registry values the machine starts with.
  void reg_preset(const std::string& key, const std::string& name, const std::string& value);
  // Registry lookups of the simulated store (not recorded).
  bool reg_value(const std::string& key, const std::string& name, std::string& value);

  // ---- Os ----
  std::int64_t now_ms() override;  // the clock's wall time
  void sleep_ms(std::uint32_t ms) override;
  void start_thread(std::function<void()> body) override;
  std::string exe_dir() override;
  std::string windows_dir() override;
  std::string log_dir() override;
  std::string data_dir() override;
  std::string host_name() override;
  int adapters(std::vector<Adapter>& out) override;
  std::string link_mac() override;
  int arp_table(std::vector<ArpEntry>& out) override;
  std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                         std::uint32_t& len) override;
  int ping(const std::string& host) override;
  std::uint32_t ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) override;
  int connections(std::vector<SocketEntry>& out) override;
  ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                            std::uint32_t timeout_ms) override;
  RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override;
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override;
  RegStatus reg_delete(const std::string& key, const std::string& name) override;
  RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override;

 private:
  ProcessResult finish_run(const std::string& cmd_line, const std::string& workdir,
                           std::int64_t started, ProcessResult r, std::uint32_t timeout_ms);
  WorldState* s_;
  Clock& clock_;
};

// The scripted host, the world's Host (host.cc): policies, texts, alarms, network control
// and the core, with answers (and failures) scripted per call.
class ScriptedHost : public Host {
 public:
  explicit ScriptedHost(WorldState* s) : s_(s) {}

  void set_policies(std::vector<PolicyEntry> entries);
  void set_alarm_msg(const std::string& pid, const std::string& msg);
  void set_language_text(int id, const std::string& text);
  void set_online(bool online);  // writes HEventCenter::ins().mb_online
  // The core's answer: statuses consumed in order; when the list is empty, default_status.
  void set_core_status(int default_status);
  void push_core_status(int status);
  void set_identity(const std::string& user, const std::string& agent_server,
                    const std::string& agent_title);
  // What network_control answers: codes consumed in order, then the default (0: taken).
  void set_network_control_result(int default_code);
  void push_network_control_result(int code);
  // The core's return value (apart from its status): consumed in order, then 0.
  void push_core_return(int value);
  // Every delivery to the core takes this much virtual time. The clock moves on while the
  // caller waits, without waiting for the other threads (they may need the lock it holds).
  void set_core_delay_ms(std::int64_t ms);

  // ---- Host ----
  int policies(std::vector<PolicyEntry>& out) override;
  std::string alarm_msg(const std::string& pid) override;
  std::string language_text(int id) override;
  void pop_alarm_message(const std::string& message, const std::string& title,
                         const std::string& kind) override;
  void pmm_set_repop(const std::string& kind) override;
  void pmm_cancel_repop(const std::string& kind) override;
  void pmm_set_cannot_close(const std::string& kind) override;
  void pmm_set_can_close(const std::string& kind) override;
  void pop_msg(const std::string& message, const std::string& kind) override;
  int network_control(int value, int mode, const std::string& text) override;
  int report_to_core(const std::string& plug_name, const std::string& cata_name,
                     const std::vector<UnauthorizedAccessReport_Local>& report, int reserved,
                     int& status) override;
  std::string user_name() override;
  std::string agent_server() override;
  std::string agent_title() override;

 private:
  WorldState* s_;
};

// The recorder (recorder.cc): copies of everything the runtime was asked to do, in the
// one ordered record, and a way to wait for what a test expects.
class Recorder : public LogListener {
 public:
  explicit Recorder(WorldState* s) : s_(s) {}

  // Copies, taken under the world's lock.
  std::vector<HostCall> host_calls();
  std::vector<ProcessRun> process_runs();
  std::vector<RegWrite> reg_writes();  // "set" and "delete" only, refused ones included
  std::vector<RegWrite> reg_ops();     // every registry access, reads included
  std::vector<LogLine> log_lines(const std::string& log = "");  // "" = every log
  std::vector<std::string> log_texts(const std::string& log);   // texts only
  std::vector<CoreReport> core_reports();                        // every offer, taken or not
  std::vector<std::string> pings();                              // hosts pinged, in order
  std::vector<std::string> arp_requests();                       // "dest from src"
  // The one ordered record of everything, with times and threads; kind "" = all.
  std::vector<Event> events(const std::string& kind = "");
  void clear_records();
  // Blocks (real time) until pred holds over the recorder, re-tested on every record;
  // false after real_timeout_ms.
  bool wait_for(const std::function<bool()>& pred, int real_timeout_ms = 10000);

  // ---- LogListener: every line the runtime's logs write ----
  void on_log_line(const std::string& log_name, const std::string& line) override;

  // A call the world's FaultOs failed, in the record as the machine records the call it
  // stands for (a registry access marked failed, a run that did not start, ...).
  void record_fault(const OsCall& call, const Fault& fault);

 private:
  WorldState* s_;
};

// The facade the tests use: one world per process, its parts sharing one state.
class World : public Clock, public Machine, public ScriptedHost, public Recorder {
 public:
  // Builds the process's world, installs its machine behind its faults as Os, its host as
  // Host and its recorder as a log listener, and returns it. Its folders are made in a
  // fresh temporary folder (or under $PAL_SIM_ROOT when set, so that a second process can
  // find the first one's files). Further calls return the same world.
  static World& install();
  static World& get();

  // The installed Os: the machine's calls go through it and fail as told. The world's own
  // Os members reach the machine past it (a test's look behind the runtime's back).
  FaultOs& faults() { return faults_; }

  // The machine's script of a program; a script that cannot start (error) becomes a fault
  // of the program's runs, which the next script of the same program takes away.
  void set_program(const std::string& name, ProgramScript script);

 private:
  explicit World(WorldState* s);
  FaultOs faults_;
  std::mutex program_faults_m_;
  std::map<std::string, int> program_faults_;  // program name -> its fault's number
};

// Where the world reports that the running test failed (settle's guard): the test
// framework's own report, which every test program installs (tests/sim_gtest_failures.cc);
// standard error until then.
void set_failure_reporter(std::function<void(const std::string&)> report);
void report_failure(const std::string& what);

}  // namespace pal::sim
