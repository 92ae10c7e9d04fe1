// The Linux backend of the Os: acts on the real machine.
#pragma once

#include <sys/prctl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/os/os.h"

namespace pal {

struct LinuxOsConfig {
  std::string exe_dir = "/var/lib/corvane-agent";          // the agent's tools live here
  std::string windows_dir = "/var/lib/corvane-agent/windows";
  std::string log_dir = "/var/log/corvane-agent";
  std::string data_dir = "/var/lib/corvane-agent/data";
  std::string registry_path = "/var/lib/corvane-agent/registry.db";  // root-only SQLite file
  bool registry_read_only = false;  // look only: no store made, nothing written
  // The kernel's IP counters; replaceable so that a missing or broken file can be tried.
  std::string proc_net_snmp = "/proc/net/snmp";
  unsigned arp_timeout_ms = 3000;   // how long send_arp waits for the answer
  unsigned ping_timeout_ms = 1000;  // how long ping waits for the echo reply
  // Socket mark of the guard's own probe traffic (echo here, the downloader's connections
  // through its environment), which the IP drop lets through; 0: unmarked.
  std::uint32_t probe_mark = 0x4356;
  // Source ports of the downloader's connections (through its environment): below
  // ip_unprivileged_port_start, so that no user can take them all; 0: any port.
  unsigned probe_port_low = 600;
  unsigned probe_port_high = 1023;
  // Opens a tool (name) of a folder (workdir) after checking it, for running it from the
  // descriptor; -1 refuses it. Unset: the tool is run by its path.
  std::function<int(const std::string& workdir, const std::string& name)> open_tool;
  // The working folder the tool is started in (fchdir), held open and checked; -1 refuses
  // the run. Unset with open_tool set: the folder is opened by its path without a check.
  std::function<int(const std::string& workdir)> open_workdir;
};

// Names the calling thread (the first 15 bytes are kept), as ps -L and top -H show it.
inline void name_current_thread(const std::string& name) {
  const std::string kept = name.substr(0, 15);
  ::prctl(PR_SET_NAME, kept.c_str(), 0, 0, 0);
}

// Makes the Linux Os for the given folders; the caller installs it with install_os.
std::unique_ptr<Os> make_linux_os(const LinuxOsConfig& config);

}  // namespace pal
