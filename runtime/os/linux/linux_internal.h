// Pieces of the Linux backend, reachable by its own tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "runtime/os/linux/arp_reply.h"
#include "runtime/os/linux/icmp_reply.h"
#include "runtime/os/linux/nl_walk.h"
#include "runtime/os/os.h"

struct sqlite3;

namespace pal::linux_os {

// Windows-like result codes of send_arp and the IP statistics.
constexpr std::uint32_t kErrFileNotFound = 2;
constexpr std::uint32_t kErrInvalidData = 13;
constexpr std::uint32_t kErrGenFailure = 31;
constexpr std::uint32_t kErrNotSupported = 50;
constexpr std::uint32_t kErrInvalidParameter = 87;

// "AA:BB:CC:DD:EE:FF"; empty unless len is 6.
std::string format_mac(const std::uint8_t* addr, std::size_t len);
// 24 -> "255.255.255.0".
std::string prefix_to_mask(unsigned prefix_len);
// The state names that ss prints for TCP (state numbers of the kernel).
const char* tcp_state_name(int state);

// rtnetlink: links with their IPv4 addresses and default gateways. link_mac (when not
// null) receives the hardware address of the link of the best IPv4 default route.
int list_adapters(std::vector<Adapter>& out, std::string* link_mac);
int list_neighbours(std::vector<ArpEntry>& out);
// sock_diag: TCP and UDP, IPv4 and IPv6, every state.
int list_sockets(std::vector<SocketEntry>& out);
// The same sockets handed to fn one by one as the dumps are read (one entry, reused).
int each_socket(const std::function<void(const SocketEntry&)>& fn);
// An IPv4 (4 bytes) or IPv6 (16 bytes) address as text into out (INET6_ADDRSTRLEN bytes),
// as inet_ntop writes it; returns its length.
std::size_t format_ip(int family, const void* addr, char* out);

// ARP who-has from the link owning src (both in network byte order).
std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[6],
                       unsigned timeout_ms);

// The blocking look-up that the bounded one runs on threads of its own; replaceable so
// that a resolver that never answers can be tried (nullptr: getaddrinfo).
using Resolver = bool (*)(const std::string& host, bool want_canon, std::uint32_t& addr,
                          std::string& canon);
void set_resolver(Resolver resolver);
// Look-ups still running, the abandoned ones included; at kMaxLookupsInFlight a new one
// fails at once instead of adding a thread.
constexpr int kMaxLookupsInFlight = 4;
int lookups_in_flight();

// Resolves a dotted address or a name to IPv4 (network order), waiting at most timeout_ms.
bool resolve_ipv4(const std::string& host, unsigned timeout_ms, std::uint32_t& addr);
// The canonical (dotted) name of a host name, empty when it cannot be had in time.
std::string canonical_name(const std::string& name, unsigned timeout_ms);
// One ICMP echo; 0 only for the matching reply. mark (when not 0) is the socket mark. A raw
// socket where the capability allows, else a ping socket; kPingNotSent when no echo could
// leave this machine.
int ping(const std::string& host, unsigned timeout_ms, std::uint32_t mark = 0);

// "Ip:" InReceives of a /proc/net/snmp text, truncated to 32 bits.
bool parse_in_receives(const std::string& text, std::uint32_t& value);
std::uint32_t read_in_receives(const std::string& path, std::uint32_t& value);

// Runs a tool of workdir with a Windows-style command line and waits for it, at most
// timeout_ms: then the tool's process group is killed and the run reported timed_out. The
// tool's environment is PATH, LC_ALL and the extra NAME=value entries.
// open_tool (when set) opens the checked tool, which then runs from that descriptor, in the
// folder open_workdir gives (entered by its descriptor).
ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                          std::uint32_t timeout_ms = kDefaultRunTimeoutMs,
                          const std::vector<std::string>& extra_env = {},
                          const std::function<int(const std::string&, const std::string&)>& open_tool = {},
                          const std::function<int(const std::string&)>& open_workdir = {});

// The registry: one SQLite file of (key, name, value) rows.
class Registry {
 public:
  // read_only: for the commands that only look (status, corvane-reg get and list), which
  // must not leave a store behind on a machine that has none: a missing file is a store
  // without values, and nothing is written.
  explicit Registry(std::string path, bool read_only = false) : path_(std::move(path)), read_only_(read_only) {}
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // error: the file was refused or the database failed (last_error says why).
  RegStatus get(const std::string& key, const std::string& name, std::string& value);
  bool set(const std::string& key, const std::string& name, const std::string& value);
  RegStatus remove(const std::string& key, const std::string& name);  // found: deleted
  RegStatus list(const std::string& key, std::vector<std::string>& names);  // absent: no values
  // Why the last open was refused or the last statement failed (empty when neither).
  std::string last_error();

 private:
  bool open_locked();
  bool open_read_locked(const std::string& dir);
  RegStatus failed_locked();
  std::mutex mu_;
  std::string path_;
  bool read_only_ = false;
  bool missing_ = false;  // read-only, and there is no store yet
  std::string error_;
  sqlite3* db_ = nullptr;
};

}  // namespace pal::linux_os
