// The Linux Os: each method forwards to the piece of the backend that does the work.
#include "runtime/os/linux/os_linux.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/os/disk_os.h"
#include "runtime/os/linux/linux_internal.h"

namespace pal {

namespace linux_os {

// Writes value only on success. With "Ip: Forwarding DefaultTTL InReceives" followed by "Ip: 1 64
// 900" it becomes 900.
bool parse_in_receives(const std::string& text, std::uint32_t& value) {
  // Two "Ip:" lines: the field names, then their values.
  std::istringstream in(text);
  std::string line, names;
  while (std::getline(in, line)) {
    if (line.rfind("Ip:", 0) != 0) continue;
    // An empty names means the header line has not been met yet; the second "Ip:" line is taken as
    // the values.
    if (names.empty()) {
      names = line;
      continue;
    }
    // Dropping the three characters of "Ip:" lines up the first name with the first value, and the
    // loop then reads both in step. The column is found by name, so its position may differ
    // between kernels.
    std::istringstream n(names.substr(3)), v(line.substr(3));
    std::string name, val;
    while (n >> name) {
      if (!(v >> val)) return false;
      if (name != "InReceives") continue;
      // strtoull would accept a sign and turn "-1" into a huge number, so anything but digits is
      // refused first.
      if (val.empty() || val.find_first_not_of("0123456789") != std::string::npos) return false;
      // strtoull reports overflow through errno but does not clear it; a stale ERANGE would refuse
      // a good value.
      errno = 0;
      unsigned long long x = std::strtoull(val.c_str(), nullptr, 10);
      if (errno == ERANGE) return false;
      // Keeps the low 32 bits: 4294967301 becomes 5.
      value = static_cast<std::uint32_t>(x);  // the counter is 32 bits wide on the wire
      return true;
    }
    return false;
  }
  return false;
}

// Tells a file that cannot be opened from one without a usable counter, an empty file included. On
// either failure value keeps what it held.
std::uint32_t read_in_receives(const std::string& path, std::uint32_t& value) {
  std::ifstream f(path);
  if (!f) return kErrFileNotFound;
  std::stringstream ss;
  ss << f.rdbuf();
  if (!parse_in_receives(ss.str(), value)) return kErrInvalidData;
  return 0;
}

}  // namespace linux_os

namespace {

// Keeps its own copy of the configuration and one Registry, which all the reg_ methods share for
// the life of the object.
class LinuxOs final : public DiskOs {
 public:
  explicit LinuxOs(const LinuxOsConfig& c) : cfg_(c), reg_(c.registry_path, c.registry_read_only) {}

  std::int64_t now_ms() override {
    // Wall-clock time, which can jump when the clock is set. A tv_sec of 1 with a tv_nsec of
    // 500000000 gives 1500.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void sleep_ms(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  // Nobody can join a detached thread, so body must own or outlive everything it touches. An
  // exception leaving body ends the process.
  void start_thread(std::function<void()> body) override { std::thread(std::move(body)).detach(); }
  void name_thread(const std::string& job) override { name_current_thread(job); }

  std::string exe_dir() override { return trim(cfg_.exe_dir); }
  std::string windows_dir() override { return trim(cfg_.windows_dir); }
  std::string log_dir() override { return trim(cfg_.log_dir); }
  std::string data_dir() override { return trim(cfg_.data_dir); }
  std::string host_name() override {
    // The extra zeroed byte, withheld from gethostname, keeps the name terminated even if it fills
    // the rest.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
    std::string shortname = buf;
    // Holds the caller up for about a second at most; a failed or late look-up gives an empty text
    // and the short name is returned. For "node1", "node1.example.org" is accepted, while
    // "localhost" and "node10.example.org" are not.
    std::string canon = linux_os::canonical_name(shortname, 1000);
    // Only a longer form of our own name counts, never whatever a resolver made of it.
    if (canon.size() > shortname.size() + 1 && canon.compare(0, shortname.size(), shortname) == 0 &&
        canon[shortname.size()] == '.')
      return canon;
    return shortname;
  }

  int adapters(std::vector<Adapter>& out) override { return linux_os::list_adapters(out, nullptr); }
  std::string link_mac() override {
    std::vector<Adapter> list;
    std::string mac;
    // The adapters are listed only to learn the hardware address; a failed listing gives an empty
    // text.
    if (linux_os::list_adapters(list, &mac) != 0) return {};
    return mac;
  }
  int arp_table(std::vector<ArpEntry>& out) override { return linux_os::list_neighbours(out); }
  std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                         std::uint32_t& len) override {
    const std::uint32_t code = linux_os::send_arp(dest, src, mac, cfg_.arp_timeout_ms);
    // Only the first 6 of the 8 bytes belong to an Ethernet address; a length of 0 tells the
    // caller to ignore mac.
    len = code == 0 ? 6 : 0;
    return code;
  }
  int ping(const std::string& host) override {
    return linux_os::ping(host, cfg_.ping_timeout_ms, cfg_.probe_mark);
  }
  std::uint32_t ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) override {
    // The same code is stored in last_error and returned, 0 on success.
    last_error = linux_os::read_in_receives(cfg_.proc_net_snmp, value);
    return last_error;
  }
  int connections(std::vector<SocketEntry>& out) override { return linux_os::list_sockets(out); }
  int each_connection(const std::function<void(const SocketEntry&)>& fn) override {
    return linux_os::each_socket(fn);
  }

  ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                            std::uint32_t timeout_ms) override {
    // The tools learn the probe mark (the downloader sets it on its connections) and where
    // the agent keeps its state (the device tool's record of the links it took down).
    std::vector<std::string> env = {"CORVANE_STATE_DIR=" + trim(cfg_.data_dir)};
    if (cfg_.probe_mark != 0) env.push_back("CORVANE_PROBE_MARK=" + std::to_string(cfg_.probe_mark));
    // A low port of 0 leaves the variable out, whatever the high port is; the defaults give
    // "600-1023".
    if (cfg_.probe_port_low != 0)
      env.push_back("CORVANE_PROBE_PORTS=" + std::to_string(cfg_.probe_port_low) + "-" +
                    std::to_string(cfg_.probe_port_high));
    return linux_os::run_process(cmd_line, workdir, timeout_ms, env, cfg_.open_tool, cfg_.open_workdir);
  }

  RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override {
    return reg_.get(key, name, value);
  }
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override {
    return reg_.set(key, name, value);
  }
  RegStatus reg_delete(const std::string& key, const std::string& name) override {
    return reg_.remove(key, name);
  }
  RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override {
    return reg_.list(key, names);
  }

 private:
  // Drops trailing slashes so that a path can be joined with "/name". "/var/lib//" becomes
  // "/var/lib", while "/" and an empty path stay as they are.
  static std::string trim(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }
  LinuxOsConfig cfg_;
  linux_os::Registry reg_;
};

}  // namespace

// The configuration is copied, so the caller's may go away afterwards; whatever its callbacks
// refer to must stay alive.
std::unique_ptr<Os> make_linux_os(const LinuxOsConfig& config) {
  return std::make_unique<LinuxOs>(config);
}

}  // namespace pal
