// Failures on demand, in front of any Os: a call named here answers with its own failure
// instead of reaching the Os behind, every time, for the next N calls, after M good ones,
// or whenever a predicate over its arguments holds. The simulated world puts one in front
// of its machine (World::faults()); a test of runtime code over the real backend wraps that
// one alike. The Os behind never knows: faults live here, not in the thing they stand for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/os/os_wrapper.h"

namespace pal::sim {

// One call as a fault sees it: the Os member's name and its arguments as text.
//   adapters, link_mac, arp_table, ip_in_receives, connections, each_connection,
//   host_name: none
//   send_arp: destination and source, dotted
//   ping: the host
//   replace_file, read_file, remove_file: the path; list_folder: the folder
//   run_process: the command line, the working folder, the deadline in ms
//   reg_get, reg_delete: key, name; reg_set: key, name, value; reg_list: key
struct OsCall {
  std::string name;
  std::vector<std::string> args;
};

// A failure and the calls it hits. What a failing call answers:
//   adapters, arp_table, connections, each_connection: error (an errno value; EIO unless
//     given), the list empty and nothing handed on;
//   link_mac, host_name: an empty text (no address, no name);
//   send_arp: error (a result code as the machine gives it; 31, no answer, unless given)
//     with a length of 0;
//   ip_in_receives: error as its result and last_error as the error value kept for the
//     caller (the same as error unless given); the counter is not written;
//   ping: error as its result (kPingNotSent unless given);
//   replace_file: kReplaceCannotWrite and why with the path and error's text (an errno
//     value; EIO unless given); the file stays as it was;
//   read_file: error (an errno value; EIO unless given), out emptied; remove_file: error
//     (EIO unless given), the file left; list_folder: error (EIO unless given), the list
//     empty;
//   run_process: failed_to_start with error (an errno value; ENOENT unless given);
//   reg_get, reg_delete, reg_list: RegStatus::error (reg_list's names empty); reg_set:
//     false, the write refused.
// The clock, the threads and the folders cannot fail.
struct Fault {
  // The call's name as above; "reg_*": each of the four registry calls.
  std::string call = {};
  std::function<bool(const OsCall&)> when = {};  // only the calls it holds for; empty: every one
  int after = 0;   // matching calls let through before the first failure
  int times = -1;  // failures before the fault is spent; < 0: until cleared
  int error = 0;   // the failure's code; 0: the call's usual one (above)
  std::uint32_t last_error = 0;  // ip_in_receives only; 0: the same as the code
};

class FaultOs : public OsWrapper {
 public:
  explicit FaultOs(std::unique_ptr<Os> target) : OsWrapper(std::move(target)) {}
  explicit FaultOs(Os& target) : OsWrapper(target) {}

  // Adds a fault, tried after those added before it (the first that fires answers, and a
  // fault counts only the calls that reach it); its number for clear(). Its predicate runs
  // under the wrapper's lock and must not call the Os. A name that no failing call has is a
  // test's mistake: reported as a failure of the running test, and -1.
  int add(Fault f);
  int fail(const std::string& call, int error = 0);  // every call, until cleared
  int fail_next(const std::string& call, int times, int error = 0);
  int fail_after(const std::string& call, int good, int error = 0);  // then until cleared
  void clear(int id);
  void clear_call(const std::string& call);  // the faults on this call ("reg_*": on any of them)
  void clear_all();  // and the count of failures
  // Failures answered since the last clear_all, of one call ("" every one).
  int failures(const std::string& call = "") const;

  // A registry call on key, and on name unless it is empty (reg_list has none: a fault
  // with a name never hits it).
  static std::function<bool(const OsCall&)> registry_at(const std::string& key,
                                                        const std::string& name = "");
  // A call whose argument i is value (the host of a ping, the path of a replace).
  static std::function<bool(const OsCall&)> arg_is(std::size_t i, const std::string& value);

  // Told of every failure answered (the fault with its codes filled in), on the calling
  // thread, outside the wrapper's lock: the simulated world records them.
  using Observer = std::function<void(const OsCall&, const Fault&)>;
  void set_observer(Observer fn);

  // ---- Os ----
  int adapters(std::vector<Adapter>& out) override;
  std::string link_mac() override;
  int arp_table(std::vector<ArpEntry>& out) override;
  std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                         std::uint32_t& len) override;
  int ping(const std::string& host) override;
  std::uint32_t ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) override;
  int connections(std::vector<SocketEntry>& out) override;
  int each_connection(const std::function<void(const SocketEntry&)>& fn) override;
  std::string host_name() override;
  int replace_file(const std::string& path, const std::vector<FilePiece>& pieces,
                   std::string* why) override;
  int read_file(const std::string& path, std::size_t max_bytes, std::string& out) override;
  int remove_file(const std::string& path) override;
  int list_folder(const std::string& folder, std::vector<FolderEntry>& out) override;
  ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                            std::uint32_t timeout_ms) override;
  RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override;
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override;
  RegStatus reg_delete(const std::string& key, const std::string& name) override;
  RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override;

 private:
  struct Entry {
    int id = 0;
    Fault fault;
  };
  // Whether a fault hits the call (and counts it); the answer's codes in *hit.
  bool hits(const OsCall& call, Fault* hit);
  // A listing call: failed, the list is empty and the fault's code is the result.
  template <class T>
  int listing(const char* name, std::vector<T>& out, int (Os::*call)(std::vector<T>&)) {
    Fault f;
    if (hits({name, {}}, &f)) {
      out.clear();
      return f.error;
    }
    return (target().*call)(out);
  }

  mutable std::mutex m_mu;
  std::vector<Entry> m_faults;
  std::vector<std::string> m_failed;  // the names of the calls failed, in order
  int m_next_id = 1;
  Observer m_observer;
};

}  // namespace pal::sim
