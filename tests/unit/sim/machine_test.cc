// The scripted machine behind the utility library's calls, and the world's recorder.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/HDataCenter.h"
#include "platform/HEnvironment.h"
#include "platform/HNetworkUtil.h"
#include "platform/HProcess.h"
#include "platform/HWinApi.h"
#include "runtime/sim/sim_world.h"

namespace {

using pal::sim::World;

constexpr const char* kKey = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";

pal::Adapter adapter(const std::string& name, const std::string& mac, bool up,
                     std::vector<pal::NetAddr> ips, std::vector<pal::NetAddr> gws,
                     bool loopback = false) {
  pal::Adapter a;
  a.name = name;
  a.mac = mac;
  a.up = up;
  a.loopback = loopback;
  a.ips = std::move(ips);
  a.gateways = std::move(gws);
  return a;
}

// inet_addr gives network byte order, which is the form SendARP takes its addresses in.
std::uint32_t ip(const char* dotted) { return inet_addr(dotted); }

// The world's folders follow $PAL_SIM_ROOT, so that a second process finds the first one's
// files. Only meaningful when this process has not built its world yet.
TEST(SimRoot, FoldersAreMadeBelowTheGivenRoot) {
  if (pal::os_installed()) GTEST_SKIP() << "the world of this process already exists";
  char tmpl[] = "/tmp/pal_sim_root_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = std::string(tmpl) + "/nested";
  ::setenv("PAL_SIM_ROOT", root.c_str(), 1);
  World& w = World::install();
  ::unsetenv("PAL_SIM_ROOT");
  EXPECT_EQ(&World::install(), &w);
  EXPECT_EQ(w.exe_dir(), root + "/exe");
  EXPECT_EQ(w.windows_dir(), root + "/windows");
  EXPECT_EQ(w.log_dir(), root + "/log");
  EXPECT_EQ(w.data_dir(), root + "/data");
  struct stat st {};
  EXPECT_EQ(::stat((root + "/windows/KeshAgentPublicSysParkAll").c_str(), &st), 0);
  EXPECT_EQ(&pal::os(), static_cast<pal::Os*>(&w.faults()));
  EXPECT_EQ(&pal::host(), static_cast<pal::Host*>(&w));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

// The world is shared by the tests in a process, so the adapters and the link address are set anew
// before each one. The three adapters cover the separate cases: a loopback without hardware
// address, one that is up with two addresses and two gateways, and one that is down with none.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &World::install();
    w_->set_adapters({
        adapter("lo", "", true, {{"127.0.0.1", "255.0.0.0"}}, {}, true),
        adapter("eth0", "52:54:00:12:34:56", true,
                {{"198.18.1.5", "255.255.255.0"}, {"198.18.2.5", "255.255.0.0"}},
                {{"198.18.1.1", ""}, {"198.18.2.1", ""}}),
        adapter("wlan0", "52:54:00:AB:CD:EF", false, {}, {}),
    });
    w_->set_link_mac("52:54:00:12:34:56");
  }
  World* w_ = nullptr;
};

// The flag decides whether the loopback is listed. In the text form several addresses are joined
// by commas, a missing list is shown as a dash, and a gateway is printed without a mask.
TEST_F(MachineTest, AdapterListAndItsOneLineForm) {
  std::vector<HNetworkUtil::HNetwrokAdapterNode> list;
  ASSERT_EQ(HNetworkUtil::GetNICInfo(list, false), 0);
  std::vector<std::string> lines;
  for (const auto& n : list) lines.push_back(n.to_str().get_str());
  const std::vector<std::string> want = {
      "eth0 52:54:00:12:34:56 up ip 198.18.1.5/255.255.255.0,198.18.2.5/255.255.0.0 "
      "gw 198.18.1.1,198.18.2.1",
      "wlan0 52:54:00:AB:CD:EF down ip - gw -"};
  EXPECT_EQ(lines, want);

  ASSERT_EQ(HNetworkUtil::GetNICInfo(list, true), 0);
  // The list still held two adapters from the first call, so a size of 3 shows that the call
  // replaces the contents instead of adding to them.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].mstr_name.get_str(), "lo");
}

// On a miss the result is -1 and the node is emptied, so a caller cannot mistake old data for a
// match.
TEST_F(MachineTest, MatchNicByExactHardwareAddress) {
  struct Case {
    const char* mac;
    int rc;
    const char* name;
  } cases[] = {
      {"52:54:00:AB:CD:EF", 0, "wlan0"},
      {"52:54:00:12:34:56", 0, "eth0"},
      {"52:54:00:ab:cd:ef", -1, ""},  // the text must match exactly
      {"00:00:00:00:00:01", -1, ""},
      {"", -1, ""},  // the loopback's empty address is no match
  };
  for (const Case& c : cases) {
    HNetworkUtil::HNetwrokAdapterNode node;
    // Planted leftovers: the name and address must be gone after a failed lookup.
    node.mstr_name = "stale";
    node.mvt_ip.push_back({"1.2.3.4", "255.0.0.0"});
    EXPECT_EQ(HNetworkUtil::get_match_nic(c.mac, node), c.rc) << c.mac;
    EXPECT_EQ(node.mstr_name.get_str(), c.name) << c.mac;
    if (c.rc != 0) {
      EXPECT_TRUE(node.mvt_ip.empty()) << c.mac;
    }
  }
}

TEST_F(MachineTest, MainAddressPairFollowsTheLinkAdapter) {
  struct Case {
    const char* link;
    int rc;
    const char* ip;
    const char* mac;
  } cases[] = {
      {"52:54:00:12:34:56", 0, "198.18.1.5", "52:54:00:12:34:56"},
      {"52:54:00:AB:CD:EF", -1, "", "52:54:00:AB:CD:EF"},  // no address on it
      {"02:00:00:00:00:09", -1, "", "02:00:00:00:00:09"},  // no such adapter
      {"", -1, "", ""},
  };
  for (const Case& c : cases) {
    w_->set_link_mac(c.link);
    // Both start with junk, so an empty expected value proves that the call wrote to them.
    HString got_ip = "x", got_mac = "y";
    EXPECT_EQ(HNetworkUtil::GetMainIPMAC(got_ip, got_mac), c.rc) << c.link;
    EXPECT_EQ(got_ip.get_str(), c.ip) << c.link;
    EXPECT_EQ(got_mac.get_str(), c.mac) << c.link;
    EXPECT_EQ(HSysInfoMgr::ins().get_link_mac().get_str(), c.link);
  }
  // The last case left the link address empty, which alone would give -1. The directly set pair
  // therefore takes precedence over the adapter lookup.
  w_->set_main_ip_mac("198.18.7.7", "02:00:00:00:00:07");
  HString got_ip, got_mac;
  EXPECT_EQ(HNetworkUtil::GetMainIPMAC(got_ip, got_mac), 0);
  EXPECT_EQ(got_ip.get_str(), "198.18.7.7");
  EXPECT_EQ(got_mac.get_str(), "02:00:00:00:00:07");
}

// Each byte becomes two upper-case hex digits, so 0x09 gives 09 with its leading zero. A length of
// 5 or a null pointer gives an empty text.
TEST_F(MachineTest, MacStringNeedsSixBytes) {
  const unsigned char bytes[6] = {0x00, 0x1a, 0xFF, 0x09, 0xb0, 0x0c};
  EXPECT_EQ(HNetworkUtil::GetMACString(bytes).get_str(), "00:1A:FF:09:B0:0C");
  EXPECT_TRUE(HNetworkUtil::GetMACString(bytes, 5).empty());
  EXPECT_TRUE(HNetworkUtil::GetMACString(nullptr).empty());
}

// An incomplete entry is one whose hardware address is not known, so it is listed with an empty
// one. Adding to the one entry already in the table would give 3, so the size of 2 also shows that
// the table is refilled on each call.
TEST_F(MachineTest, ArpTableLeavesIncompleteEntriesOutUnlessAsked) {
  w_->set_arp_table({{"198.18.1.1", "52:54:00:00:00:01", "eth0", false},
                     {"198.18.1.9", "", "eth0", true}});
  std::vector<HARPTable> table;
  ASSERT_EQ(HNetworkProtocolUtil::get_arp_table(table, false), 0);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].mstr_mac.get_str(), "52:54:00:00:00:01");
  EXPECT_EQ(table[0].mstr_if.get_str(), "eth0");
  ASSERT_EQ(HNetworkProtocolUtil::get_arp_table(table, true), 0);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].mstr_ip.get_str(), "198.18.1.9");
  EXPECT_TRUE(table[1].mstr_mac.empty());
}

// The length is input and output: it must be at least 6 on entry, and success sets it to the 6
// bytes written, even when 8 were offered. A refused call leaves it as it was, and an unscripted
// address answers with ERROR_GEN_FAILURE.
TEST_F(MachineTest, SendArpChecksArgumentsAndAnswersFromTheScript) {
  w_->clear_arp_replies();
  w_->set_arp_reply("198.18.1.1", "52:54:00:00:00:01");
  w_->set_arp_reply("198.18.1.2", "", 1168);
  struct Case {
    const char* dest;
    bool null_mac, null_len;
    ULONG len;
    DWORD rc;
    ULONG len_after;
    const char* mac;
  } cases[] = {
      {"198.18.1.1", false, false, 6, 0, 6, "52:54:00:00:00:01"},
      {"198.18.1.1", false, false, 8, 0, 6, "52:54:00:00:00:01"},
      {"198.18.1.1", false, false, 5, ERROR_INVALID_PARAMETER, 5, ""},
      {"198.18.1.1", true, false, 6, ERROR_INVALID_PARAMETER, 6, ""},
      {"198.18.1.1", false, true, 6, ERROR_INVALID_PARAMETER, 6, ""},
      {"198.18.1.2", false, false, 6, 1168, 6, ""},
      {"198.18.1.3", false, false, 6, ERROR_GEN_FAILURE, 6, ""},  // nobody answers
  };
  for (const Case& c : cases) {
    // Eight bytes, so the largest length offered in the table is true to the buffer.
    unsigned char mac[8] = {0};
    ULONG len = c.len;
    // Cleared for each case so that a value left by the previous one cannot satisfy the check on
    // the last error below.
    SetLastError(0);
    const DWORD rc = SendARP(ip(c.dest), ip("198.18.1.5"), c.null_mac ? nullptr : mac,
                             c.null_len ? nullptr : &len);
    EXPECT_EQ(rc, c.rc) << c.dest << " len " << c.len;
    EXPECT_EQ(len, c.len_after) << c.dest;
    EXPECT_EQ(GetLastError(), rc) << c.dest;
    if (rc == 0) {
      EXPECT_EQ(HNetworkUtil::GetMACString(mac).get_str(), c.mac);
    }
  }
  // Only the requests that passed the argument check reached the machine.
  const std::vector<std::string> want = {
      "198.18.1.1 from 198.18.1.5", "198.18.1.1 from 198.18.1.5",
      "198.18.1.2 from 198.18.1.5", "198.18.1.3 from 198.18.1.5"};
  // Of the seven cases, three are refused for their arguments, which leaves four requests on
  // record, failed answers included.
  EXPECT_EQ(w_->arp_requests(), want);
}

TEST_F(MachineTest, PingAnswersOnlyScriptedHostsAndIsRecorded) {
  w_->set_ping_answer("198.18.5.5", true);
  w_->set_ping_answer("198.18.5.6", true);
  w_->set_ping_answer("198.18.5.6", false);
  EXPECT_EQ(HNetworkUtil::ping("198.18.5.5"), 0);
  EXPECT_NE(HNetworkUtil::ping("198.18.5.6"), 0);
  EXPECT_NE(HNetworkUtil::ping("www.example.com"), 0);
  const std::vector<std::string> want = {"198.18.5.5", "198.18.5.6", "www.example.com"};
  EXPECT_EQ(w_->pings(), want);
}

TEST_F(MachineTest, IpStatisticsGiveTheCounterOrTheFailure) {
  MIB_IPSTATS st;
  w_->set_in_receives(0xFFFFFFF0u);
  ASSERT_EQ(GetIpStatistics(&st), 0u);
  EXPECT_EQ(st.dwInReceives, 0xFFFFFFF0u);
  w_->add_in_receives(0x20);  // the counter wraps like the kernel's 32-bit one
  ASSERT_EQ(GetIpStatistics(&st), 0u);
  EXPECT_EQ(st.dwInReceives, 0x10u);

  w_->set_in_receives(5);
  w_->faults().fail("ip_in_receives", ERROR_NOT_SUPPORTED);
  SetLastError(0);
  EXPECT_EQ(GetIpStatistics(&st), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetIpStatistics(nullptr), ERROR_INVALID_PARAMETER);
  w_->faults().clear_call("ip_in_receives");

  // The last error is the calling thread's own.
  DWORD other = 1;
  std::thread([&other] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
}

// The flag on GetWindowsDir adds a trailing slash. Writing a probe file shows that a folder exists
// and accepts files, not just that its name is right.
TEST_F(MachineTest, FoldersAndHostName) {
  EXPECT_EQ(HEnvironment::GetMyExeFullFilePath(false).get_str(), w_->exe_dir());
  EXPECT_EQ(HEnvironment::GetWindowsDir(false).get_str(), w_->windows_dir());
  EXPECT_EQ(HEnvironment::GetWindowsDir(true).get_str(), w_->windows_dir() + "/");
  for (const std::string& d : {w_->exe_dir(), w_->log_dir(), w_->data_dir(),
                               w_->windows_dir() + "/KeshAgentPublicSysParkAll"}) {
    std::ofstream probe(d + "/probe.tmp");
    EXPECT_TRUE(probe.good()) << d;
  }
  w_->set_host_name("pc7.office.example");
  EXPECT_EQ(HEnvironment::get_host_name_full().get_str(), "pc7.office.example");
}

TEST_F(MachineTest, ProgramsRunByTheirScriptAndAreRecorded) {
  pal::sim::ProgramScript fetch;
  fetch.exit_code = 0;
  fetch.write_output = true;
  fetch.output_content = "<html>ok</html>";
  w_->set_program("Fetchwell.exe", fetch);
  pal::sim::ProgramScript tool;
  tool.exit_code = 3;
  w_->set_program("Torvane.exe", tool);
  pal::sim::ProgramScript broken;
  broken.error = 5;
  w_->set_program("Broken.exe", broken);

  std::string win = w_->windows_dir();
  for (char& c : win)
    if (c == '/') c = '\\';
  const std::string out_win = win + "\\KeshAgentPublicSysParkAll\\r1.html";
  const std::string out_path = w_->windows_dir() + "/KeshAgentPublicSysParkAll/r1.html";
  const std::string fetch_cmd =
      "Fetchwell.exe -f --output \"" + out_win + "\" --url \"http://198.18.0.10/eu/record.jsp\"";

  struct Case {
    std::string cmd;
    int error;
    unsigned exit_code;
  } cases[] = {
      {fetch_cmd, 0, 0},
      {"Torvane.exe disable =net", 0, 3},
      {"\"Torvane.exe\" enable =net", 0, 3},  // the first word as split, quotes removed
      {"Broken.exe", 5, 0},
      {"Unknown.exe --help", 2, 0},
  };
  w_->clear_records();
  for (const Case& c : cases) {
    HProcess::HProcessParam p;
    p.mstr_cmd_line = HString(c.cmd);
    p.mstr_work_dir = HString(w_->exe_dir());
    EXPECT_EQ(HProcess::NewProcess(p), c.error) << c.cmd;
    EXPECT_EQ(p.mi_error, c.error) << c.cmd;
    EXPECT_EQ(p.mi_exit_code, c.exit_code) << c.cmd;
    if (c.error == 0) {
      EXPECT_GT(p.mi_pid, 0) << c.cmd;
    }
  }
  const auto runs = w_->process_runs();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].cmd_line, cases[i].cmd);
    EXPECT_EQ(runs[i].workdir, w_->exe_dir());
    EXPECT_EQ(runs[i].at_ms, w_->time_ms());
  }
  EXPECT_EQ(pal::os().run_process("", w_->exe_dir(), pal::kDefaultRunTimeoutMs).error, 2);

  std::ifstream f(out_path);
  std::stringstream content;
  content << f.rdbuf();
  EXPECT_EQ(content.str(), "<html>ok</html>");
}

// Names are listed in sorted order, not in order of writing: snm_findnc was added last but comes
// first. Deleting a value that is gone reports absent, yet still counts as an access and as a
// write.
TEST_F(MachineTest, RegistryKeepsValuesAndRecordsEveryAccess) {
  w_->reg_preset(kKey, "snm_gate_me", "52:54:00:00:00:01");
  // Drops what was recorded so far, so the lists below hold only the calls made through the Os
  // interface in this test.
  w_->clear_records();
  pal::Os& os = pal::os();
  std::string v;
  EXPECT_EQ(os.reg_get(kKey, "snm_gate_me", v), pal::RegStatus::found);
  EXPECT_EQ(v, "52:54:00:00:00:01");
  EXPECT_EQ(os.reg_get(kKey, "snm_findnc", v), pal::RegStatus::absent);
  EXPECT_TRUE(os.reg_set(kKey, "snm_findnc", "1"));
  std::vector<std::string> names;
  EXPECT_EQ(os.reg_list(kKey, names), pal::RegStatus::found);
  EXPECT_EQ(names, (std::vector<std::string>{"snm_findnc", "snm_gate_me"}));
  EXPECT_EQ(os.reg_delete(kKey, "snm_findnc"), pal::RegStatus::found);
  EXPECT_EQ(os.reg_delete(kKey, "snm_findnc"), pal::RegStatus::absent);
  // These two look behind the interface and leave no trace: neither appears in the expected
  // operations.
  EXPECT_FALSE(w_->reg_value(kKey, "snm_findnc", v));
  EXPECT_TRUE(w_->reg_value(kKey, "snm_gate_me", v));

  // A read is recorded with the value it found, or with nothing on a miss. The list operation has
  // neither a name nor a value, hence "list =".
  std::vector<std::string> ops, writes;
  for (const auto& o : w_->reg_ops()) ops.push_back(o.op + " " + o.name + "=" + o.value);
  for (const auto& o : w_->reg_writes()) writes.push_back(o.op + " " + o.name + "=" + o.value);
  EXPECT_EQ(ops, (std::vector<std::string>{"get snm_gate_me=52:54:00:00:00:01",
                                           "get snm_findnc=", "set snm_findnc=1", "list =",
                                           "delete snm_findnc=", "delete snm_findnc="}));
  EXPECT_EQ(writes, (std::vector<std::string>{"set snm_findnc=1", "delete snm_findnc=",
                                              "delete snm_findnc="}));
}

TEST_F(MachineTest, WaitForRetestsOnEachNewRecord) {
  w_->clear_records();
  std::thread writer([] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pal::emit_log_line("NetOut", "line " + std::to_string(i));
    }
  });
  // The writer adds a line about every 20 ms of real time, so the condition is false at first and
  // has to be tested again as records arrive.
  const bool got = w_->wait_for([this] { return w_->log_texts("NetOut").size() == 3; });
  writer.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(w_->log_texts("NetOut"),
            (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  EXPECT_TRUE(w_->log_texts("Quillfern").empty());
  // A condition that never holds makes the call return false after the given 50 ms instead of
  // blocking.
  EXPECT_FALSE(w_->wait_for([] { return false; }, 50));
}

// ---- the world says no on demand

TEST_F(MachineTest, ArpAnswersCarryAnyCodeAndLength) {
  w_->clear_arp_replies();
  w_->set_arp_answer("198.18.1.1", "52:54:00:00:00:01", 0, 4);  // "success", four bytes
  w_->set_arp_answer("198.18.1.2", "52:54:00:00:00:02", 0, 8);
  // A scripted length of 0 leaves the caller's length alone, so the 8 passed in is still there
  // after the failure.
  w_->set_arp_answer("198.18.1.3", "", 67, 0);
  struct Case {
    const char* dest;
    DWORD rc;
    ULONG len_after;
  } cases[] = {
      {"198.18.1.1", 0, 4},
      {"198.18.1.2", 0, 8},
      {"198.18.1.3", 67, 8},
  };
  for (const Case& c : cases) {
    // Eight bytes match the longest scripted answer, so the stated length never exceeds the
    // buffer.
    unsigned char mac[8] = {0};
    ULONG len = 8;
    EXPECT_EQ(SendARP(ip(c.dest), ip("198.18.1.5"), mac, &len), c.rc) << c.dest;
    EXPECT_EQ(len, c.len_after) << c.dest;
  }
}

TEST_F(MachineTest, IpStatisticsErrorValueApartFromItsReturn) {
  MIB_IPSTATS st;
  w_->set_in_receives(5);
  w_->faults().add({.call = "ip_in_receives", .error = ERROR_GEN_FAILURE, .last_error = 1450});
  EXPECT_EQ(GetIpStatistics(&st), ERROR_GEN_FAILURE);
  EXPECT_EQ(GetLastError(), 1450u);
  w_->faults().clear_call("ip_in_receives");
  w_->faults().fail("ip_in_receives", ERROR_NOT_SUPPORTED);  // the error follows the return
  EXPECT_EQ(GetIpStatistics(&st), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  w_->faults().clear_call("ip_in_receives");
}

TEST_F(MachineTest, RegistryFailsPerKeyNameAndOperation) {
  const std::string other = "SOFTWARE\\Other";
  w_->reg_preset(kKey, "snm_findnc", "1");
  w_->reg_preset(kKey, "snm_gate_me", "g");
  w_->reg_preset(other, "snm_findnc", "o");
  pal::sim::FaultOs& faults = w_->faults();
  faults.add({.call = "reg_get", .when = pal::sim::FaultOs::registry_at(kKey, "snm_findnc")});
  faults.add({.call = "reg_set", .when = pal::sim::FaultOs::registry_at(kKey)});
  faults.fail_next("reg_delete", 1);  // once, any key
  pal::Os& os = pal::os();
  std::string v;
  std::vector<std::string> names;
  EXPECT_EQ(os.reg_get(kKey, "snm_findnc", v), pal::RegStatus::error);
  EXPECT_EQ(os.reg_get(kKey, "snm_gate_me", v), pal::RegStatus::found);
  EXPECT_EQ(os.reg_get(other, "snm_findnc", v), pal::RegStatus::found);
  EXPECT_FALSE(os.reg_set(kKey, "snm_gate_me", "changed"));
  EXPECT_TRUE(os.reg_set(other, "snm_gate_me", "x"));
  EXPECT_EQ(os.reg_delete(other, "snm_findnc"), pal::RegStatus::error);
  EXPECT_EQ(os.reg_delete(other, "snm_findnc"), pal::RegStatus::found);  // the once is spent
  EXPECT_EQ(os.reg_list(kKey, names), pal::RegStatus::found);
  EXPECT_TRUE(w_->reg_value(kKey, "snm_gate_me", v));
  EXPECT_EQ(v, "g");  // the refused write changed nothing
  faults.add({.call = "reg_*", .when = pal::sim::FaultOs::registry_at(kKey)});
  EXPECT_EQ(os.reg_list(kKey, names), pal::RegStatus::error);
  EXPECT_TRUE(names.empty());
  faults.clear_call("reg_*");
  EXPECT_EQ(os.reg_get(kKey, "snm_findnc", v), pal::RegStatus::found);
  bool failed_set_recorded = false;
  for (const auto& o : w_->reg_writes())
    failed_set_recorded |= o.op == "set" && o.key == kKey && o.failed;
  EXPECT_TRUE(failed_set_recorded);
}

// A machine that cannot list its adapters or its ARP table: the utility library says so
// and hands over nothing, never an empty machine as if it had been read, nor a stale list.
TEST_F(MachineTest, FailedAdapterAndArpQueriesAreFailuresWithNothingInThem) {
  w_->set_arp_table({{"198.18.1.1", "52:54:00:00:00:01", "eth0", false}});
  pal::sim::FaultOs& faults = w_->faults();
  faults.fail("adapters", ENETDOWN);
  faults.fail("arp_table", ENOMEM);

  std::vector<HNetworkUtil::HNetwrokAdapterNode> list(2);
  EXPECT_EQ(HNetworkUtil::GetNICInfo(list, true), ENETDOWN);
  EXPECT_TRUE(list.empty());
  HNetworkUtil::HNetwrokAdapterNode node;
  node.mstr_name = "stale";
  EXPECT_EQ(HNetworkUtil::get_match_nic("52:54:00:12:34:56", node), -1);
  EXPECT_TRUE(node.mstr_name.empty());
  HString ip = "x", mac;
  EXPECT_EQ(HNetworkUtil::GetMainIPMAC(ip, mac), -1);
  EXPECT_TRUE(ip.empty());
  std::vector<HARPTable> table(3);
  EXPECT_EQ(HNetworkProtocolUtil::get_arp_table(table, true), ENOMEM);
  EXPECT_TRUE(table.empty());

  faults.clear_call("adapters");
  faults.clear_call("arp_table");
  EXPECT_EQ(HNetworkUtil::GetNICInfo(list, true), 0);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(HNetworkProtocolUtil::get_arp_table(table, true), 0);
  EXPECT_EQ(table.size(), 1u);
}

// Running a program moves the virtual clock by its duration or by the deadline, whichever comes
// first: 7000 of 8000 ends normally, while 9000 is cut off at 8000. A run that is cut off reports
// ETIMEDOUT and exit code 0, the same as a program that hangs.
TEST_F(MachineTest, ProgramsTakeVirtualTimeOrHangPastTheirDeadline) {
  pal::sim::ProgramScript slow;
  slow.duration_ms = 7000;
  slow.exit_code = 4;
  pal::sim::ProgramScript stuck;
  stuck.hang = true;
  pal::sim::ProgramScript too_slow;
  too_slow.duration_ms = 9000;
  w_->set_program("Slow.exe", slow);
  w_->set_program("Stuck.exe", stuck);
  w_->set_program("TooSlow.exe", too_slow);
  struct Case {
    const char* cmd;
    std::uint32_t timeout_ms;
    pal::RunStatus status;
    int error;
    unsigned exit_code;
    std::int64_t takes_ms;
  } cases[] = {
      {"Slow.exe", 8000, pal::RunStatus::exited, 0, 4, 7000},
      {"Stuck.exe", 8000, pal::RunStatus::timed_out, ETIMEDOUT, 0, 8000},
      {"TooSlow.exe", 8000, pal::RunStatus::timed_out, ETIMEDOUT, 0, 8000},
      {"Stuck.exe", pal::kDefaultRunTimeoutMs, pal::RunStatus::timed_out, ETIMEDOUT, 0,
       pal::kDefaultRunTimeoutMs},
  };
  for (const Case& c : cases) {
    // Leaves one run on record per case, so runs[0] is the current one.
    w_->clear_records();
    const std::int64_t t0 = w_->time_ms();
    const pal::ProcessResult r = pal::os().run_process(c.cmd, w_->exe_dir(), c.timeout_ms);
    EXPECT_EQ(r.status, c.status) << c.cmd;
    EXPECT_EQ(r.error, c.error) << c.cmd;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.cmd;
    EXPECT_EQ(w_->time_ms() - t0, c.takes_ms) << c.cmd;
    const auto runs = w_->process_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at_ms, t0);
    // The end time of a timed-out run is the moment of the deadline, not when the program would
    // have finished.
    EXPECT_EQ(runs[0].end_ms, t0 + c.takes_ms);
    EXPECT_EQ(runs[0].status, c.status);
    EXPECT_EQ(runs[0].timeout_ms, c.timeout_ms);
  }
}

// Pushed results are used up first, in the order they were pushed, and then the standing result
// applies again. So the calls give 5, -1 and then 0, and 7 once the standing result is changed.
TEST_F(MachineTest, HostAnswersAreScriptedPerCall) {
  pal::Host& host = pal::host();
  w_->set_network_control_result(0);
  w_->push_network_control_result(5);
  w_->push_network_control_result(-1);
  EXPECT_EQ(host.network_control(28800, 2, ""), 5);
  EXPECT_EQ(host.network_control(28800, 2, ""), -1);
  EXPECT_EQ(host.network_control(0, 2, ""), 0);
  w_->set_network_control_result(7);
  EXPECT_EQ(host.network_control(0, 2, ""), 7);
  // The world outlives this test, so the standing result is put back to 0.
  w_->set_network_control_result(0);

  std::vector<UnauthorizedAccessReport_Local> report(1);
  // The return value and the status are scripted apart, and each applies to one call. The next
  // call succeeds and also overwrites the 9 left in status with 0.
  w_->push_core_return(-3);
  w_->push_core_status(9);
  int status = 0;
  EXPECT_EQ(host.report_to_core("p", "c", report, 0, status), -3);
  EXPECT_EQ(status, 9);
  EXPECT_EQ(host.report_to_core("p", "c", report, 0, status), 0);
  EXPECT_EQ(status, 0);
}

TEST_F(MachineTest, FileWritesFailOnDemand) {
  const std::string path = w_->data_dir() + "/x";
  const std::string text = "kept";
  std::string why;
  EXPECT_EQ(pal::os().replace_file(path, {{text.data(), text.size()}}, &why), 0);
  const int full = w_->faults().fail("replace_file", ENOSPC);
  EXPECT_EQ(pal::os().replace_file(path, {{"new", 3}}, &why), pal::kReplaceCannotWrite);
  EXPECT_NE(why.find(std::strerror(ENOSPC)), std::string::npos) << why;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);  // the old content stands
  w_->faults().clear(full);
  EXPECT_EQ(pal::os().replace_file(path, {{"new", 3}}, &why), 0);
}

// The lookup happens at 0 on the test's thread, the ping and the text at 1000 on the sleeper, and
// the message at 2000, after the advance is over. A negative thread id marks the thread that is
// not registered.
TEST_F(MachineTest, OneOrderedRecordOfEverythingWithTimeAndThread) {
  w_->set_ping_answer("198.18.5.5", true);
  w_->clear_records();
  const std::int64_t t0 = w_->time_ms();
  std::string v;
  pal::os().reg_get(kKey, "snm_findnc", v);
  w_->start_thread([] {
    HEnvironment::Sleep(1000);
    HNetworkUtil::ping("198.18.5.5");
    pal::host().language_text(800);
    HEnvironment::Sleep(100000);
  });
  w_->advance(2000);
  pal::host().pop_msg("hello", "kind");
  const auto ev = w_->events();
  std::vector<std::string> got;
  for (const auto& e : ev) {
    // Clock entries are left out of the compared texts, but the check at the end still covers
    // them: sequence numbers must rise strictly across the whole record.
    if (e.kind == "clock") continue;
    got.push_back(e.kind + " " + (e.args.empty() ? "" : e.args[0]) + " @" +
                  std::to_string(e.at_ms - t0) + (e.thread_id < 0 ? " test" : " thread"));
  }
  const std::vector<std::string> want = {
      "reg get @0 test", "ping 198.18.5.5 @1000 thread", "language_text 800 @1000 thread",
      "host pop_msg @2000 test"};
  EXPECT_EQ(got, want);
  for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_LT(ev[i - 1].seq, ev[i].seq);
}

}  // namespace
