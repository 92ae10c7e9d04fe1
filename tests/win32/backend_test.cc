// The Windows backend on the machine it runs on (under Wine in the test run): the registry,
// processes, IP Helper queries and folders, and the host program driving the plug-in DLL.
// Nothing here sends a packet anywhere but to 127.0.0.1.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/HRegistry.h"
#include "runtime/os/os.h"
#include "runtime/os/win32/os_win32.h"
#include "runtime/os/win32/win32_internal.h"
#include "runtime/os/portable_fs.h"

namespace w = pal::win32;

namespace {

// The host test at the end sets a marker under this key and expects the uninstall to remove it.
// The path is fixed, unlike that of TestKey, so two runs on one machine at the same time would see
// each other's marker.
const char kAgentKey[] = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";

// A key of this test process only, removed with everything below it.
class TestKey {
 public:
  // Only the path is built here; the key comes into being with the first reg_set on it. The
  // process id keeps runs apart: process 4242 works under PalisadeTest\4242.
  TestKey()
      : path_("SOFTWARE\\PavonixAppSys\\PalisadeTest\\" + std::to_string(GetCurrentProcessId())) {}
  // Runs on an early return from a failed ASSERT too, so values do not leak into a later run. The
  // result is ignored because a test may never have created the key.
  ~TestKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, w::widen(path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads in binary mode, so bytes and line ends arrive unchanged for exact comparison. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A pid that can no longer be opened counts as ended. If the process object still exists, the wait
// allows up to five seconds, because termination on Windows finishes asynchronously.
bool gone(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  const bool ended = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// Used with regex_match, so the whole string must fit: six upper-case hex pairs joined by colons.
// Lower-case digits or dashes fail.
const std::regex kMac("([0-9A-F]{2}:){5}[0-9A-F]{2}");
const std::regex kDotted("(\\d{1,3}\\.){3}\\d{1,3}");

}  // namespace

TEST(Win32Registry, ValuesRoundTripUnderTheLocalMachine) {
  TestKey key;
  const std::string k = key.path();
  const std::vector<std::pair<std::string, std::string>> values{
      {"snm_gate_me", "AA:BB:CC:DD:EE:FF"},
      {"snm_local_me", ""},
      {"text", "h\xC3\xA9 \xE2\x82\xAC and more"},  // beyond ASCII both ways
  };
  for (const auto& [name, value] : values) ASSERT_TRUE(w::reg_set(k, name, value)) << name;
  for (const auto& [name, value] : values) {
    // A non-empty start value proves that reading the empty snm_local_me really overwrites the
    // output instead of leaving it alone.
    std::string got = "stale";
    ASSERT_EQ(w::Reg::found, w::reg_get(k, name, got)) << name;
    EXPECT_EQ(value, got) << name;
  }
  // The same key however the separators are written.
  std::string got;
  // The leading slash and the doubled trailing backslash must be normalised away, and TEXT must
  // find "text" because registry value names ignore case.
  ASSERT_EQ(w::Reg::found, w::reg_get("/" + k + "\\\\", "TEXT", got));
  EXPECT_EQ(values[2].second, got);

  // Setting an existing name replaces its value; the listing below still shows the name once.
  ASSERT_TRUE(w::reg_set(k, "snm_gate_me", "11:22:33:44:55:66"));
  ASSERT_EQ(w::Reg::found, w::reg_get(k, "snm_gate_me", got));
  EXPECT_EQ("11:22:33:44:55:66", got);

  std::vector<std::string> names;
  ASSERT_EQ(w::Reg::found, w::reg_list(k, names));
  // The registry promises no order for enumerated values, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"snm_gate_me", "snm_local_me", "text"}), names);

  EXPECT_EQ(w::Reg::found, w::reg_delete(k, "snm_gate_me"));
  EXPECT_EQ(w::Reg::absent, w::reg_delete(k, "snm_gate_me"));
  // On absent, reg_get must leave the output as it was, so a caller's default survives.
  got = "keep";
  EXPECT_EQ(w::Reg::absent, w::reg_get(k, "snm_gate_me", got));
  EXPECT_EQ("keep", got);
  // The vector still holds three names from the first listing. A size of two shows that reg_list
  // replaces its contents; appending would give five.
  ASSERT_EQ(w::Reg::found, w::reg_list(k, names));
  EXPECT_EQ(2u, names.size());
}

TEST(Win32Registry, AMissingKeyIsAbsentAndAValueOfAnotherTypeIsAnError) {
  TestKey key;
  const std::string missing = key.path() + "\\none";
  std::string got = "keep";
  // The two outputs behave differently for a missing key: reg_list empties its vector, while
  // reg_get leaves its string untouched.
  std::vector<std::string> names{"stale"};
  EXPECT_EQ(w::Reg::absent, w::reg_get(missing, "snm_findnc", got));
  EXPECT_EQ(w::Reg::absent, w::reg_delete(missing, "snm_findnc"));
  EXPECT_EQ(w::Reg::absent, w::reg_list(missing, names));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ("keep", got);

  // A value that is there but cannot be read as text is never taken for an absent one.
  ASSERT_TRUE(w::reg_set(key.path(), "other", "x"));
  HKEY h = nullptr;
  // The DWORD is written through the Win32 API directly, since reg_set stores text. RegOpenKeyExW
  // does not create keys, so the reg_set of "other" has to come first.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, w::widen(key.path()).c_str(), 0,
                                         KEY_SET_VALUE, &h));
  const DWORD one = 1;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, L"snm_findnc", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&one), sizeof one));
  RegCloseKey(h);
  EXPECT_EQ(w::Reg::error, w::reg_get(key.path(), "snm_findnc", got));
  EXPECT_EQ("keep", got);
}

// Crosses the two registry layers: the value is written with reg_set, read and deleted through
// HRegEdit, then looked up again with reg_get, so both must resolve the path to the same key.
TEST(Win32Registry, PlainReadAndDeleteOfTheUtilityLibrary) {
  TestKey key;
  ASSERT_TRUE(w::reg_set(key.path(), "snm_findnc", "1"));
  HRegEdit reg;
  ASSERT_TRUE(reg.OpenDir(HString(key.path()), false, HKEY_LOCAL_MACHINE, 0x2001F));
  HString value;
  ASSERT_TRUE(reg.GetStr(HString("snm_findnc"), value));
  EXPECT_EQ("1", value.get_str());
  EXPECT_TRUE(reg.DeleteValue(HString("snm_findnc")));
  EXPECT_FALSE(reg.GetStr(HString("snm_findnc"), value));
  std::string got;
  EXPECT_EQ(w::Reg::absent, w::reg_get(key.path(), "snm_findnc", got));
}

TEST(Win32Process, ExitCodesAndRefusedPrograms) {
  const std::string dir = w::module_dir();
  // The error field holds an errno value and is 0 when the program ran. A program that never
  // started reports exit code 0, so status has to be looked at before exit_code.
  struct Case {
    std::string line;
    pal::RunStatus status;
    int error;
    unsigned exit_code;
  };
  // Programs are named relative to the given folder. An unknown bare name gives ENOENT, but a name
  // with a path in it gives EACCES, even where the path might lead to a real program. An empty
  // line is EINVAL.
  const std::vector<Case> cases{
      {"pal_win_child.exe exit 7", pal::RunStatus::exited, 0, 7},
      {"pal_win_child exit 0", pal::RunStatus::exited, 0, 0},  // ".exe" is implied
      {"\"pal_win_child.exe\" exit 3", pal::RunStatus::exited, 0, 3},
      {"no_such_tool.exe exit 1", pal::RunStatus::failed_to_start, ENOENT, 0},
      {"..\\bin\\pal_win_child.exe exit 1", pal::RunStatus::failed_to_start, EACCES, 0},
      {"C:\\windows\\system32\\cmd.exe /c exit 1", pal::RunStatus::failed_to_start, EACCES, 0},
      {"", pal::RunStatus::failed_to_start, EINVAL, 0},
  };
  for (const Case& c : cases) {
    const pal::ProcessResult r = w::run_process(c.line, dir, 60000);
    EXPECT_EQ(c.status, r.status) << c.line;
    EXPECT_EQ(c.error, r.error) << c.line;
    EXPECT_EQ(c.exit_code, r.exit_code) << c.line;
    // The pid tells the same story as the status: non-zero for the runs that exited, zero for
    // those that never started.
    EXPECT_EQ(c.status == pal::RunStatus::exited, r.pid != 0) << c.line;
  }
}

TEST(Win32Process, TheCommandLineReachesTheToolExactlyAsGiven) {
  const std::string tmp = pal::fs::make_temp_dir("pal_win_");
  ASSERT_FALSE(tmp.empty());
  const std::string out = tmp + "\\line.txt";
  // The double spaces, doubled backslashes and escaped quote would change if the backend split the
  // line into arguments and joined them again. The child writes back its raw command line, which
  // exposes any such change.
  const std::string line =
      "pal_win_child.exe echo \"" + out + "\"  \"a  b\" c\\\\d \"e\\\"f\" --url \"http://h/r?x=1\"";
  const pal::ProcessResult r = w::run_process(line, w::module_dir(), 60000);
  ASSERT_EQ(pal::RunStatus::exited, r.status);
  ASSERT_EQ(0u, r.exit_code);
  EXPECT_EQ(line, slurp(out));
  // RemoveDirectoryW succeeds only on an empty folder, so the file goes first.
  DeleteFileW(w::widen(out).c_str());
  RemoveDirectoryW(w::widen(tmp).c_str());
}

TEST(Win32Process, TheDeadlineEndsTheToolAndWhatItStarted) {
  const std::string tmp = pal::fs::make_temp_dir("pal_win_");
  ASSERT_FALSE(tmp.empty());
  const std::string pid_file = tmp + "\\pid.txt";
  // The tool starts a sleeping child, records its pid and then sleeps too, both for 120 seconds.
  // With a deadline of 3 seconds and at most 5 more in each gone() call, neither can end by itself
  // in time to pass the test.
  const pal::ProcessResult r =
      w::run_process("pal_win_child.exe spawn \"" + pid_file + "\" 120000", w::module_dir(), 3000);
  EXPECT_EQ(pal::RunStatus::timed_out, r.status);
  EXPECT_EQ(ETIMEDOUT, r.error);
  // A timed-out run still reports its pid, unlike one that failed to start.
  ASSERT_NE(0, r.pid);
  EXPECT_TRUE(gone(r.pid)) << "the tool outlived its deadline";
  const std::string grandchild = slurp(pid_file);
  ASSERT_FALSE(grandchild.empty()) << "the tool did not start its own child in time";
  EXPECT_TRUE(gone(std::stoi(grandchild))) << "what the tool started outlived the deadline";
  DeleteFileW(w::widen(pid_file).c_str());
  RemoveDirectoryW(w::widen(tmp).c_str());
}

TEST(Win32Network, AdaptersAndTheArpTableAreWellFormed) {
  std::vector<pal::Adapter> adapters;
  ASSERT_EQ(0, w::list_adapters(adapters));
  ASSERT_FALSE(adapters.empty());
  bool any_address = false;
  for (const pal::Adapter& a : adapters) {
    EXPECT_FALSE(a.name.empty());
    EXPECT_NE(0u, a.index) << a.name;
    // An adapter without a hardware address is allowed and shows an empty string; only a non-empty
    // one must have the right form.
    if (!a.mac.empty()) {
      EXPECT_TRUE(std::regex_match(a.mac, kMac)) << a.name << " " << a.mac;
    }
    for (const pal::NetAddr& ip : a.ips) {
      any_address = true;
      EXPECT_TRUE(std::regex_match(ip.ip, kDotted)) << a.name << " " << ip.ip;
      EXPECT_TRUE(std::regex_match(ip.mask, kDotted)) << a.name << " " << ip.mask;
    }
    for (const pal::NetAddr& gw : a.gateways)
      EXPECT_TRUE(std::regex_match(gw.ip, kDotted)) << a.name << " " << gw.ip;
  }
  // At least one adapter must carry an address, otherwise the format checks in the loop could pass
  // without having looked at one.
  EXPECT_TRUE(any_address);
  const std::string link = w::default_route_mac();
  // An empty result is accepted, so the test also passes where no such address can be found.
  if (!link.empty()) {
    EXPECT_TRUE(std::regex_match(link, kMac)) << link;
  }

  std::vector<pal::ArpEntry> arp;
  ASSERT_EQ(0, w::list_arp(arp));
  for (const pal::ArpEntry& e : arp) {
    EXPECT_TRUE(std::regex_match(e.ip, kDotted)) << e.ip;
    // Holds in both directions: an incomplete entry has no MAC, and a complete one must have it.
    EXPECT_EQ(e.incomplete, e.mac.empty()) << e.ip;
    if (!e.mac.empty()) {
      EXPECT_TRUE(std::regex_match(e.mac, kMac)) << e.ip << " " << e.mac;
    }
  }
}

TEST(Win32Network, LoopbackEchoAndTheReceivedDatagramCounter) {
  std::uint32_t before = 0, after = 0;
  ASSERT_EQ(0u, w::in_receives(before));
  const int echo = w::ping("127.0.0.1", 2000);
  ASSERT_EQ(0u, w::in_receives(after));
  // Without an echo there may be no new datagram to count, so the counter checks would mean
  // nothing.
  if (echo != 0) GTEST_SKIP() << "IcmpSendEcho got no echo from 127.0.0.1 here";
  // The echo and its reply came in through the loopback: the counter moved (modulo 2^32).
  EXPECT_GT(after - before, 0u);
  // Unsigned subtraction survives a wrap: from 0xFFFFFFFE to 3 gives 5. A counter that went
  // backwards, say from 10 to 9, gives 0xFFFFFFFF and fails here.
  EXPECT_LT(after - before, 0x80000000u);
}

TEST(Win32Network, SendArpAnswersForLoopbackWithoutAWire) {
  std::uint8_t mac[6] = {};
  const std::uint32_t rc = w::send_arp(htonl(INADDR_LOOPBACK), 0, mac);
  if (rc == ERROR_NOT_SUPPORTED) GTEST_SKIP() << "SendARP is not supported here";
  // Loopback has no hardware address to learn: a refusal, never six made-up bytes.
  EXPECT_NE(0u, rc);
}

TEST(Win32Network, TheConnectionTableShowsOurOwnSockets) {
  // Winsock must be started before the first socket call; the WSACleanup near the end balances it.
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  SOCKET tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(INVALID_SOCKET, tcp);
  ASSERT_NE(INVALID_SOCKET, udp);
  // The port stays zero, so each bind lets the system pick a free one. That avoids clashes with
  // other programs, and port_of then asks which port was given.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(tcp, 1));
  ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a));
  auto port_of = [](SOCKET s) {
    sockaddr_in got{};
    int len = sizeof got;
    getsockname(s, reinterpret_cast<sockaddr*>(&got), &len);
    return static_cast<unsigned>(ntohs(got.sin_port));
  };
  const unsigned tcp_port = port_of(tcp), udp_port = port_of(udp);

  std::vector<pal::SocketEntry> table;
  ASSERT_EQ(0, w::list_sockets(table));
  // Captures the table by reference and matches protocol, address, port and state together, so
  // another program's socket on the same port number with a different protocol does not count.
  auto has = [&](const char* proto, unsigned port, const char* state) {
    return std::any_of(table.begin(), table.end(), [&](const pal::SocketEntry& e) {
      return e.proto == proto && e.local_ip == "127.0.0.1" && e.local_port == port &&
             e.state == state;
    });
  };
  EXPECT_TRUE(has("TCP", tcp_port, "LISTEN")) << tcp_port;
  EXPECT_TRUE(has("UDP", udp_port, "UNCONN")) << udp_port;
  closesocket(tcp);
  closesocket(udp);

  // IPv6, where the machine has a loopback for it.
  SOCKET tcp6 = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  // The steps stop at the first failure. The outcome is kept in a flag because the skip has to
  // wait until the sockets are closed.
  const bool v6 = tcp6 != INVALID_SOCKET &&
                  bind(tcp6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
                  listen(tcp6, 1) == 0;
  if (v6) {
    sockaddr_in6 got{};
    int len = sizeof got;
    getsockname(tcp6, reinterpret_cast<sockaddr*>(&got), &len);
    const unsigned port6 = ntohs(got.sin6_port);
    // The earlier snapshot was taken before this socket existed, so the table is fetched again.
    ASSERT_EQ(0, w::list_sockets(table));
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const pal::SocketEntry& e) {
      return e.proto == "TCP6" && e.local_ip == "::1" && e.local_port == port6 &&
             e.state == "LISTEN";
    })) << port6;
  }
  if (tcp6 != INVALID_SOCKET) closesocket(tcp6);
  WSACleanup();
  // GTEST_SKIP returns from the test, so it comes after the cleanup and after the IPv4 checks have
  // run.
  if (!v6) GTEST_SKIP() << "bind to ::1 failed here: the IPv6 table is not looked at";
}

TEST(Win32Folders, TheExecutableAndWindowsFolders) {
  const std::string exe = w::module_dir();
  ASSERT_FALSE(exe.empty());
  // The process tests start this child from module_dir, so it has to lie beside the test program.
  const DWORD child = GetFileAttributesW(w::widen(exe + "\\pal_win_child.exe").c_str());
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, child) << exe;
  const std::string win = w::windows_dir();
  const DWORD attrs = GetFileAttributesW(w::widen(win).c_str());
  // Must be an ASSERT: INVALID_FILE_ATTRIBUTES has all bits set, so the directory check below
  // would pass for a missing folder.
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attrs) << win;
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY) << win;
  // The installed Os must agree with the free functions. With the default configuration from main,
  // the log folder is "log" beneath the executable's folder.
  EXPECT_EQ(exe, pal::os().exe_dir());
  EXPECT_EQ(exe + "\\log", pal::os().log_dir());
  EXPECT_EQ(win, pal::os().windows_dir());
}

// One test for both runs: they share the agent key's block marker.
TEST(Win32Host, LoadsThePluginByNameAndDrivesItsEntryPoints) {
  const std::string log_dir = pal::fs::make_temp_dir("pal_win_host_");
  ASSERT_FALSE(log_dir.empty());
  // The marker has to exist beforehand, or finding it absent after the uninstall would prove
  // nothing.
  ASSERT_TRUE(w::reg_set(kAgentKey, "snm_findnc", "1"));
  // A policy the parser refuses: the monitor never starts, so nothing is probed.
  pal::ProcessResult r = w::run_process(
      "corvane_host_win.exe --policy \"net=internet,block=ip\" --pid P-7 --heartbeats 2 "
      "--uninstall --loopback-only --log-dir \"" + log_dir + "\"",
      w::module_dir(), 60000);
  ASSERT_EQ(pal::RunStatus::exited, r.status) << r.error;
  EXPECT_EQ(0u, r.exit_code);
  std::string got;
  EXPECT_EQ(w::Reg::absent, w::reg_get(kAgentKey, "snm_findnc", got)) << "uninstall left the marker";
  const std::string log = slurp(log_dir + "\\Quillfern.log");
  EXPECT_NE(std::string::npos, log.find("[2][HPluPalisade:")) << log;
  EXPECT_NE(std::string::npos, log.find("cmd net=internet,block=ip")) << log;
  // Shows that the refusal came back through the plug-in's entry point, while the host program
  // itself still exits with 0.
  EXPECT_NE(std::string::npos, log.find("set_policy return: -3")) << log;
  EXPECT_NE(std::string::npos, log.find("Find snm_findnc, delete it for uninstall.... ")) << log;

  // A host program that installs nothing: the DLL's own Os and Host carry every call.
  ASSERT_TRUE(w::reg_set(kAgentKey, "snm_findnc", "1"));
  r = w::run_process("corvane_host_win.exe --bare --heartbeats 2 --uninstall", w::module_dir(),
                     60000);
  ASSERT_EQ(pal::RunStatus::exited, r.status) << r.error;
  EXPECT_EQ(0u, r.exit_code) << "an entry point failed or aborted without a host's seam";
  EXPECT_EQ(w::Reg::absent, w::reg_get(kAgentKey, "snm_findnc", got)) << "uninstall left the marker";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The utility library's calls reach this machine through the installed Os.
  pal::install_os(pal::make_win32_os(pal::Win32OsConfig{}).release());
  return RUN_ALL_TESTS();
}
