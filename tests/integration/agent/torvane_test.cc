// The device tool, run only inside a test namespace: it takes every link but loopback down
// and up again, puts back the addresses and routes the links lost, and refuses other verbs
// and classes. Its record goes to a folder of the test's own.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

#include "runtime/agenthost/protection/drop.h"
#include "runtime/os/linux/os_linux.h"
#include "tests/integration/agent/netns_fixture.h"

#include <filesystem>

namespace {

using corvane_test::in_test_netns;
using corvane_test::net_view;
using corvane_test::run_program;

std::map<std::string, bool> link_states() {
  std::map<std::string, bool> out;
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return out;
  for (ifaddrs* p = ifa; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET) out[p->ifa_name] = (p->ifa_flags & IFF_UP) != 0;
  ::freeifaddrs(ifa);
  return out;
}

class Torvane : public corvane_test::NetnsPair {
 protected:
  void SetUp() override {
    NetnsPair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(::mkdtemp(m_dir), nullptr);
    m_made = true;
    m_record = std::string(m_dir) + "/torvane-links.rec";
  }
  void TearDown() override {
    if (m_made) {
      std::remove(m_record.c_str());
      ::rmdir(m_dir);
    }
    NetnsPair::TearDown();
  }
  // Runs the tool as the agent does: the state folder in its environment.
  corvane_test::RunResult run(const std::string& verb) {
    EXPECT_TRUE(in_test_netns());
    if (!in_test_netns()) return {};
    return run_program({"/usr/bin/env", "CORVANE_STATE_DIR=" + std::string(m_dir), CORVANE_TORVANE, verb, "class=net"});
  }
  int torvane(const std::string& verb) { return in_test_netns() ? run(verb).exit_code : -1; }
  char m_dir[48] = "/tmp/corvane-torvane-XXXXXX";
  std::string m_record;
  bool m_made = false;
};

TEST_F(Torvane, DisablesAndEnablesEveryLinkButLoopback) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(link_states()["va"]);
  EXPECT_EQ(torvane("disable"), 0);
  auto st = link_states();
  EXPECT_FALSE(st["va"]);
  EXPECT_TRUE(st["lo"]);
  EXPECT_EQ(corvane_test::echo_replies(kAddrB, 1, 300), 0);

  EXPECT_EQ(torvane("enable"), 0);
  st = link_states();
  EXPECT_TRUE(st["va"]);
  EXPECT_TRUE(st["lo"]);
  // Disabling twice, then enabling, is as good as once.
  EXPECT_EQ(torvane("disable"), 0);
  EXPECT_EQ(torvane("disable"), 0);
  EXPECT_EQ(torvane("enable"), 0);
  EXPECT_TRUE(link_states()["va"]);
}

TEST_F(Torvane, PutsBackEveryAddressAndRouteAndLeavesDownLinksDown) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(corvane_test::ip({"addr", "add", "2001:db8:77::1/64", "dev", "va", "nodad"}));
  ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
  ASSERT_TRUE(corvane_test::ip({"route", "add", "198.19.5.0/24", "via", kAddrB, "metric", "50"}));
  ASSERT_TRUE(corvane_test::ip({"-6", "route", "add", "default", "via", "2001:db8:77::2", "dev", "va"}));
  ASSERT_TRUE(corvane_test::ip({"link", "add", "vx", "type", "veth", "peer", "name", "vy"}));  // down, and to stay so
  const std::string before = net_view();
  ASSERT_NE(before.find("default via 198.18.77.2"), std::string::npos) << before;

  ASSERT_EQ(torvane("disable"), 0);
  EXPECT_EQ(net_view().find("default via"), std::string::npos) << "the kernel kept the routes of a down link?";
  struct stat st{};
  ASSERT_EQ(::stat(m_record.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The plug-in disables again and again while it holds the block: the record must keep
  // what the first run saw.
  ASSERT_EQ(torvane("disable"), 0);
  ASSERT_EQ(torvane("enable"), 0);
  EXPECT_EQ(net_view(), before);
  auto links = link_states();
  EXPECT_TRUE(links["va"]);
  EXPECT_FALSE(links["vx"]);
  EXPECT_FALSE(links["vy"]);
  EXPECT_NE(::access(m_record.c_str(), F_OK), 0) << "the record outlived a complete enable";
  EXPECT_EQ(corvane_test::echo_replies(kAddrB, 3, 500), 3);
}

// A record that cannot be written does not keep the links up: disable takes them down and
// exits 3, for "blocked, but unrecorded". The runs after it find every link down; none of
// them is taken for a link down before the block, which the enable would leave down.
TEST_F(Torvane, ARecordThatCannotBeWrittenIsExit3AndLeavesNoLinkDownForGood) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  const std::string in_the_way = m_record + ".new";
  ASSERT_EQ(::mkdir(in_the_way.c_str(), 0700), 0);
  for (int poll = 0; poll < 2; ++poll) {
    const corvane_test::RunResult r = run_program(
        {"/usr/bin/env", "CORVANE_STATE_DIR=" + std::string(m_dir), CORVANE_TORVANE, "disable", "class=net"}, 20000, true);
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_NE(r.out.find("Torvane: " + in_the_way + ": File exists"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(link_states()["va"]);
  EXPECT_EQ(corvane_test::echo_replies(kAddrB, 1, 300), 0);
  ASSERT_EQ(::rmdir(in_the_way.c_str()), 0);
  ASSERT_EQ(torvane("disable"), 0);
  const corvane_test::RunResult shown = run("show");
  EXPECT_EQ(shown.out.find("recorded link va down"), std::string::npos) << shown.out;
  const corvane_test::RunResult enabled = run("enable");
  EXPECT_EQ(enabled.exit_code, 0) << enabled.out;
  EXPECT_TRUE(link_states()["va"]) << enabled.out;
}

// A link brought up again during the block (by hand, by a network manager) comes back
// without its IPv6 addresses and routes, and the next disable sees it so: the record must
// keep what the first disable saw and only add to it.
TEST_F(Torvane, ALinkBroughtUpDuringTheBlockLosesNothingAtTheEnable) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(corvane_test::dual_stack_va(m_a, kAddrB));
  const std::string before = net_view();
  ASSERT_NE(before.find("default via 2001:db8:77::2"), std::string::npos) << before;

  ASSERT_EQ(torvane("disable"), 0);
  ASSERT_TRUE(corvane_test::ip({"link", "set", "va", "up"}));
  const std::string by_hand = net_view();
  ASSERT_EQ(by_hand.find("2001:db8:77::1"), std::string::npos) << "the kernel kept the IPv6 address?\n" << by_hand;
  ASSERT_EQ(torvane("disable"), 0);  // the plug-in's next poll
  ASSERT_EQ(torvane("disable"), 0);
  ASSERT_EQ(torvane("enable"), 0);
  EXPECT_EQ(net_view(), before);
  EXPECT_EQ(corvane_test::echo_replies(kAddrB, 2, 500), 2);
}

TEST_F(Torvane, WhatAManagerPutBackAlreadyIsNoFailure) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
  const std::string before = net_view();
  ASSERT_EQ(torvane("disable"), 0);
  // A network manager brings the link back by itself before the enable runs.
  ASSERT_TRUE(corvane_test::ip({"link", "set", "va", "up"}));
  ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
  EXPECT_EQ(torvane("enable"), 0);
  EXPECT_EQ(net_view(), before);
}

TEST_F(Torvane, RecordOthersCouldWriteIsIgnored) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
  ASSERT_EQ(torvane("disable"), 0);
  ASSERT_EQ(::chmod(m_record.c_str(), 0620), 0);
  // show lists nothing of it either, as enable takes nothing from it: no failure of its own.
  auto shown = run("show");
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out.find("recorded"), std::string::npos) << shown.out;
  torvane("enable");
  EXPECT_TRUE(link_states()["va"]) << "the links come up whatever the record";
  EXPECT_EQ(net_view().find("default via"), std::string::npos) << "a writable record was replayed";
}

// The way an administrator's unblock brings the links back: the same run the plug-in makes,
// through the agent's Os, which tells the tool where its record is.
TEST_F(Torvane, RestoreLinksPutsBackWhatTheToolTookDown) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
  const std::string before = net_view();
  pal::LinuxOsConfig f;
  f.exe_dir = std::string(m_dir) + "/agent";
  f.data_dir = m_dir;
  std::filesystem::create_directory(f.exe_dir);
  std::filesystem::copy_file(CORVANE_TORVANE, f.exe_dir + "/Torvane");
  pal::install_os(pal::make_linux_os(f).release());
  ASSERT_EQ(pal::os().run_process("Torvane.exe disable \"class=net\"", f.exe_dir, pal::kDefaultRunTimeoutMs).exit_code, 0u);
  ASSERT_EQ(::access(corvane::links_record_path(m_dir).c_str(), F_OK), 0);
  std::string err;
  EXPECT_EQ(corvane::restore_links(&err), 0) << err;
  EXPECT_EQ(net_view(), before);
  EXPECT_NE(::access(corvane::links_record_path(m_dir).c_str(), F_OK), 0);
  std::filesystem::remove_all(f.exe_dir);
}

// enable names each recorded address and route: put back, already there (IPv4 addresses
// stay on a down link), or not put back with the kernel's reason; one that cannot come back
// fails the run and keeps the record for the next, one of a link that is gone fails it and
// is said once. show lists the record and changes nothing.
TEST_F(Torvane, EnableSaysPerAddressAndRouteWhatCameBack) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
  ASSERT_TRUE(corvane_test::ip({"route", "add", "198.19.5.0/24", "via", kAddrB, "metric", "50", "table", "100"}));
  const std::string addr = "address 198.18.77.1/24 dev va";
  const std::string def = "route default via 198.18.77.2 dev va";
  const std::string other = "route 198.19.5.0/24 via 198.18.77.2 dev va table 100 metric 50";
  struct Case {
    const char* what;
    bool gateway_taken;  // an unreachable route to the gateway: no route can go via it
    bool unplugged;      // a second link, with an address, gone during the block
    int exit_code;
    bool record_kept;    // for the next enable
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"everything comes back", false, false, 0, false,
       {"enabled va", "already there: " + addr, "put back " + def, "put back " + other}},
      {"a link is unplugged", false, true, 1, false,
       {"enabled va", "put back " + def, "Torvane: cannot put back address 198.18.79.1/24 dev dz: dz is gone"}},
      {"the gateway is gone", true, false, 1, true,
       {"enabled va", "already there: " + addr, "Torvane: cannot put back " + def + ": No route to host",
        "Torvane: cannot put back " + other + ": No route to host"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unplugged) {
      ASSERT_TRUE(corvane_test::ip({"link", "add", "dz", "type", "veth", "peer", "name", "dy"}));
      ASSERT_TRUE(corvane_test::ip({"addr", "add", "198.18.79.1/24", "dev", "dz"}));
      ASSERT_TRUE(corvane_test::ip({"link", "set", "dz", "up"}));
    }
    ASSERT_EQ(torvane("disable"), 0);
    if (c.unplugged) {
      ASSERT_TRUE(corvane_test::ip({"link", "del", "dz"}));
    }
    auto shown = run("show");
    EXPECT_EQ(shown.exit_code, 0);
    for (const std::string& e : {addr, def, other}) EXPECT_NE(shown.out.find("recorded " + e + "\n"), std::string::npos) << shown.out;
    ASSERT_EQ(::access(m_record.c_str(), F_OK), 0) << "show used the record up";
    if (c.gateway_taken) {
      ASSERT_TRUE(corvane_test::ip({"route", "add", "unreachable", std::string(kAddrB) + "/32", "scope", "link"}));
    }
    auto r = run_program({"/usr/bin/env", "CORVANE_STATE_DIR=" + std::string(m_dir), CORVANE_TORVANE, "enable", "class=net"},
                         10000, true);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const std::string& l : c.lines) EXPECT_NE(r.out.find(l + "\n"), std::string::npos) << l << "\n" << r.out;
    EXPECT_EQ(::access(m_record.c_str(), F_OK) == 0, c.record_kept) << "the record goes once all is back, not before";
  }
  // Once the gateway can be reached again, the kept record brings the rest back.
  ASSERT_TRUE(corvane_test::ip({"route", "del", "unreachable", std::string(kAddrB) + "/32", "scope", "link"}));
  auto r = run("enable");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("put back " + def + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(run("show").out, "");
}

TEST_F(Torvane, RefusesOtherCommandLinesAndLeavesLinksAlone) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"disable"},
      {"disable", "class=usb"},
      {"stop", "class=net"},
      {"disable", "class=net", "extra"},
      {"disable", "\"class=net\""},
      {"DISABLE", "class=net"},
      {"show"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {CORVANE_TORVANE, "--state", m_record};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_program(argv).exit_code, 2) << argv.size();
    EXPECT_TRUE(link_states()["va"]);
  }
}

}  // namespace
