// The seam to the world: everything the runtime does to the operating system goes
// through the installed Os. Installed once per process, before the plug-in is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pal {

struct NetAddr {
  std::string ip;    // dotted IPv4
  std::string mask;  // dotted mask; empty for gateways
};

struct Adapter {
  std::string name;  // interface name
  std::string desc;
  std::string mac;   // "AA:BB:CC:DD:EE:FF"; empty when the link has none
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<NetAddr> ips;
  std::vector<NetAddr> gateways;
};

struct ArpEntry {
  std::string ip;
  std::string mac;  // "AA:BB:CC:DD:EE:FF"; empty when unresolved
  std::string ifname;
  bool incomplete = false;
};

struct SocketEntry {
  std::string proto;  // "TCP", "TCP6", "UDP", "UDP6"
  std::string local_ip;
  unsigned local_port = 0;
  std::string remote_ip;
  unsigned remote_port = 0;
  std::string state;
  unsigned inode = 0;
};

// A registry lookup: the value is there, is not there, or the store could not be read.
enum class RegStatus { found, absent, error };

enum class RunStatus { exited, timed_out, failed_to_start };
struct ProcessResult {
  RunStatus status = RunStatus::exited;
  int error = 0;           // non-zero unless status is exited: errno of the failed start,
                           // or ETIMEDOUT when the run passed its deadline (child killed)
  unsigned exit_code = 0;  // valid when status is exited
  int pid = 0;
  std::string output;  // what the tool wrote on stdout and stderr (the Linux backend; capped)
};
constexpr int kPingNotSent = -2;
constexpr std::uint32_t kDefaultRunTimeoutMs = 120000;  // tools' deadline unless told

// One piece of a file's new content.
struct FilePiece {
  const void* data = nullptr;
  std::size_t size = 0;
};
// replace_file's failures: the temporary file could not be made, or not written and put
// in place.
constexpr int kReplaceCannotCreate = -1;
constexpr int kReplaceCannotWrite = -2;

// One name in a folder.
struct FolderEntry {
  std::string name;
  bool regular = false;  // a regular file itself, not one reached through a link
};

class Os {
 public:
  virtual ~Os() = default;

  // Clock and threads.
  virtual std::int64_t now_ms() = 0;  // wall clock, ms since 1970-01-01 UTC
  virtual void sleep_ms(std::uint32_t ms) = 0;
  // Runs body on a new detached thread.
  virtual void start_thread(std::function<void()> body) = 0;
  // Names the calling thread after its job, for ps and top (the system keeps 15 bytes).
  // The default names nothing.
  virtual void name_thread(const std::string& job) { (void)job; }

  // Folders (local paths, no trailing '/') and names.
  virtual std::string exe_dir() = 0;
  virtual std::string windows_dir() = 0;
  virtual std::string log_dir() = 0;
  virtual std::string data_dir() = 0;
  virtual std::string host_name() = 0;

  // Network.
  virtual int adapters(std::vector<Adapter>& out) = 0;  // 0 on success
  virtual std::string link_mac() = 0;  // adapter of the IPv4 default route
  virtual int arp_table(std::vector<ArpEntry>& out) = 0;
  // An ARP request: dest and src in network byte order; a Windows-like result code, and on
  // 0 the hardware address with the length the machine reported with it (len bytes of mac,
  // at most 8).
  virtual std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                                 std::uint32_t& len) = 0;
  // 0 only on the matching reply; kPingNotSent when the echo could not leave this machine
  // (no socket, no buffer, no identifier), which says nothing about the host.
  virtual int ping(const std::string& host) = 0;
  // The received-datagram counter: the result (0 on success) and, apart from it, the error
  // value the machine keeps for the caller.
  virtual std::uint32_t ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) = 0;
  virtual int connections(std::vector<SocketEntry>& out) = 0;
  // The same sockets handed to fn one by one, the entry valid only during the call; the
  // result as connections() gives it. The default lists them first; a backend that reads
  // them one by one hands each on as read, without a table in between.
  virtual int each_connection(const std::function<void(const SocketEntry&)>& fn) {
    std::vector<SocketEntry> all;
    const int rc = connections(all);
    for (const SocketEntry& e : all) fn(e);
    return rc;
  }

  // Replaces the file at path with the pieces, atomically and on disk when it returns:
  // 0, kReplaceCannotCreate or kReplaceCannotWrite, the reason in why.
  virtual int replace_file(const std::string& path, const std::vector<FilePiece>& pieces,
                           std::string* why) = 0;
  // The whole content of a regular file of at most max_bytes: 0, or an errno value (EFBIG
  // when it is larger or grew while read, EINVAL when it is no regular file), out emptied.
  virtual int read_file(const std::string& path, std::size_t max_bytes, std::string& out) = 0;
  // Removes a file: 0, or an errno value (ENOENT when there was none).
  virtual int remove_file(const std::string& path) = 0;
  // The names in a folder, "." and ".." left out: 0, or an errno value.
  virtual int list_folder(const std::string& folder, std::vector<FolderEntry>& out) = 0;

  // Processes: a Windows-style command line, the program taken from workdir. A run that
  // has not ended within timeout_ms (kDefaultRunTimeoutMs unless the caller knows better)
  // is killed (with everything it started) and reported timed_out.
  virtual ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                                    std::uint32_t timeout_ms) = 0;

  // Registry values under HKEY_LOCAL_MACHINE key paths ('\' separated). error: the store
  // could not be read or written, which says nothing about the value.
  virtual RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) = 0;
  // false: the store refused the write.
  virtual bool reg_set(const std::string& key, const std::string& name, const std::string& value) = 0;
  virtual RegStatus reg_delete(const std::string& key, const std::string& name) = 0;  // found: deleted
  virtual RegStatus reg_list(const std::string& key, std::vector<std::string>& names) = 0;

  // Shorthands over the calls above, named apart so that no backend has to bring them
  // back into view. send_arp_mac6: the six-byte address only, and only on 0.
  std::uint32_t send_arp_mac6(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[6]) {
    std::uint8_t buf[8] = {0};
    std::uint32_t len = 0;
    const std::uint32_t code = send_arp(dest, src, buf, len);
    if (code == 0 && mac)
      for (int i = 0; i < 6; ++i) mac[i] = buf[i];
    return code;
  }
  // The counter without the error value kept apart from the result.
  std::uint32_t ip_in_receives_value(std::uint32_t& value) {
    std::uint32_t last_error = 0;
    return ip_in_receives(value, last_error);
  }
};

// Installs the process's Os; the first installation wins and lives for the process.
void install_os(Os* os);
// The installed Os; aborts with a message when none was installed.
Os& os();
bool os_installed();

// Told every line written to a log ("Quillfern" for the shared one, else the private log's
// name), after it was written.
class LogListener {
 public:
  virtual ~LogListener() = default;
  virtual void on_log_line(const std::string& log_name, const std::string& line) = 0;
};
// Adds a listener for the life of the process (at most a few: the simulated world's
// recorder, the agent's own log).
void add_log_listener(LogListener* listener);
void emit_log_line(const std::string& log_name, const std::string& line);

}  // namespace pal
