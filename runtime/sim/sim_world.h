// The simulated world for unit tests: a virtual clock, a scripted machine and host, and a
// recorder of everything the plug-in did. One World per process (install() makes it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/os/host.h"
#include "runtime/os/os.h"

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
  std::int64_t at_ms = 0;
};

struct RegWrite {
  std::string op;  // "get", "set", "delete" or "list"
  std::string key, name, value;
  std::int64_t at_ms = 0;
};

struct LogLine {
  std::string log;   // "Quillfern" (shared) or "NetOut" ...
  std::string text;  // the line as written, without the newline
  std::int64_t at_ms = 0;
  int thread_id = -1;  // the writing thread's number in start order; -1: not registered
};

// What a scripted program does when run.
struct ProgramScript {
  int error = 0;                 // non-zero: could not start
  unsigned exit_code = 0;
  bool write_output = false;     // write output_content to the path after "--output"
  std::string output_content;
};

// A delivered report as the core saw it.
struct CoreReport {
  std::string plug_name, cata_name;
  std::vector<UnauthorizedAccessReport_Local>* copy = nullptr;  // owned by the world
  int status = 0;
  std::int64_t at_ms = 0;
};

class World : public Os, public Host {
 public:
  // Builds the process's world, installs it as Os and Host, and returns it. Its folders
  // are made in a fresh temporary folder (or under $PAL_SIM_ROOT when set, so that a
  // second process can find the first one's files). Further calls return the same world.
  static World& install();
  static World& get();

  // ---- virtual clock ----
  // Virtual wall time starts at 2026-01-01 00:00:00 UTC unless set.
  void set_time_ms(std::int64_t epoch_ms);
  std::int64_t time_ms();
  // Moves virtual time forward by ms, waking sleepers in wake-up order and settling
  // after each wake-up, so that causes come before effects.
  void advance(std::int64_t ms);
  // Moves the clock back (a clock set back by the user); sleepers keep their wake-up times.
  void set_back(std::int64_t ms);
  // Returns once every thread started through HIEUtil::Thread or start_thread is asleep
  // (or has ended). Fails the running test (and returns false) after real_timeout_ms.
  bool settle(int real_timeout_ms = 10000);
  // Number of registered threads now asleep / alive.
  int sleeping_threads();
  int live_threads();
  // Threads that call Sleep without being registered (the test's own thread calling an
  // entry point) advance the clock themselves by the time they sleep.

  // ---- scripted machine ----
  void set_adapters(std::vector<Adapter> adapters);
  void set_link_mac(const std::string& mac);
  void set_arp_table(std::vector<ArpEntry> table);
  // Result of an ARP request for a destination IP (dotted): a mac and code 0, or a code.
  void set_arp_reply(const std::string& ip, const std::string& mac, std::uint32_t code = 0);
  void clear_arp_replies();  // unknown destinations time out (code 31)
  void set_ping_answer(const std::string& host, bool answers);  // default: silent
  void set_in_receives(std::uint32_t value, std::uint32_t fail_code = 0);
  void add_in_receives(std::uint32_t delta);
  void set_connections(std::vector<SocketEntry> sockets);
  // A program by its name as the command line gives it (first word, e.g. "Torvane.exe").
  void set_program(const std::string& name, ProgramScript script);
  void set_host_name(const std::string& name);
  void set_main_ip_mac(const std::string& ip, const std::string& mac);  // via adapters too

  // ---- scripted host ----
  void set_policies(std::vector<PolicyEntry> entries);
  void set_alarm_msg(const std::string& pid, const std::string& msg);
  void set_language_text(int id, const std::string& text);
  void set_online(bool online);  // writes HEventCenter::ins().mb_online
  // The core's answer: statuses consumed in order; when the list is empty, default_status.
  void set_core_status(int default_status);
  void push_core_status(int status);
  void set_identity(const std::string& user, const std::string& agent_server,
                    const std::string& agent_title);
  // Registry values the machine starts with.
  void reg_preset(const std::string& key, const std::string& name, const std::string& value);

  // ---- recorder (copies, taken under the world's lock) ----
  std::vector<HostCall> host_calls();
  std::vector<ProcessRun> process_runs();
  std::vector<RegWrite> reg_writes();  // "set" and "delete" only
  std::vector<RegWrite> reg_ops();     // every registry access, reads included
  std::vector<LogLine> log_lines(const std::string& log = "");  // "" = every log
  std::vector<std::string> log_texts(const std::string& log);   // texts only
  std::vector<CoreReport> core_reports();                        // every offer, taken or not
  std::vector<std::string> pings();                              // hosts pinged, in order
  std::vector<std::string> arp_requests();                       // "dest from src"
  void clear_records();
  // Registry lookups of the simulated store (not recorded).
  bool reg_value(const std::string& key, const std::string& name, std::string& value);
  // Blocks (real time) until pred holds over the recorder, re-tested on every record;
  // false after real_timeout_ms.
  bool wait_for(const std::function<bool()>& pred, int real_timeout_ms = 10000);

  // ---- Os ----
  std::int64_t now_ms() override;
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
  std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[6]) override;
  int ping(const std::string& host) override;
  std::uint32_t ip_in_receives(std::uint32_t& value) override;
  int connections(std::vector<SocketEntry>& out) override;
  ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                            std::uint32_t timeout_ms = kDefaultRunTimeoutMs) override;
  RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override;
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override;
  RegStatus reg_delete(const std::string& key, const std::string& name) override;
  RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override;
  void on_log_line(const std::string& log_name, const std::string& line) override;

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
  World();
  struct State;
  State* s_;  // lives for the process, like the plug-in's own objects
};

}  // namespace pal::sim
