// Pieces of the Windows backend, reachable by its own tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/os/os.h"

namespace pal::win32 {

// UTF-8 <-> UTF-16 at the Win32 calls; invalid input gives an empty result.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

// The registry under HKEY_LOCAL_MACHINE: the value is there, is not there, or the
// registry could not be read or written (which says nothing about the value).
using Reg = RegStatus;
Reg reg_get(const std::string& key, const std::string& name, std::string& value);
bool reg_set(const std::string& key, const std::string& name, const std::string& value);
Reg reg_delete(const std::string& key, const std::string& name);
// absent: the key is not there or holds no values.
Reg reg_list(const std::string& key, std::vector<std::string>& names);

// IP Helper.
int list_adapters(std::vector<Adapter>& out);
// The hardware address of the adapter that carries the best IPv4 default route.
std::string default_route_mac();
int list_arp(std::vector<ArpEntry>& out);
std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[6]);
// The same with the length SendARP reported (len bytes in mac, at most 8).
std::uint32_t send_arp_reply(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                             std::uint32_t& len);
int ping(const std::string& host, unsigned timeout_ms);
std::uint32_t in_receives(std::uint32_t& value);
int list_sockets(std::vector<SocketEntry>& out);
// The state names that ss prints for TCP, from the Windows TCP table's state numbers.
const char* tcp_state_name(unsigned long state);

// Runs a program of workdir with the command line as given, killing it (and what it
// started) once timeout_ms has passed.
ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                          std::uint32_t timeout_ms);

// The folder of the running executable, and the Windows folder; no trailing '\'.
std::string module_dir();
std::string windows_dir();
std::string computer_name();

}  // namespace pal::win32
