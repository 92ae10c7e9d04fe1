// The real agent with the real plug-in and device tool in a lab namespace: protection comes
// back after a check-in, a bad policy edit does not switch it off, and uninstall and
// unblock leave nothing cut off.
#include <ifaddrs.h>
#include <net/if.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "runtime/agenthost/protection/drop.h"
#include "tests/integration/agent/agent_lab.h"
#include "tests/support/json_schema.h"

namespace {

using corvane_test::in_test_netns;
using corvane_test::run_program;

bool link_up(const char* name) {
  bool up = false;
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return false;
  for (ifaddrs* p = ifa; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET && std::string(p->ifa_name) == name)
      up = p->ifa_flags & IFF_UP;
  ::freeifaddrs(ifa);
  return up;
}

constexpr const char* kHolding = "protection: holding an adapter block";

class AgentInLab : public corvane_test::AgentLab {
 protected:
  // The agent holding an adapter block: the peer, reached through the default route, is a
  // host the policy forbids.
  void hold_adapter_block() {
    write_config(std::string("net=define:") + kAddrB + ",block=card,audit=no,pop=once");
    ASSERT_TRUE(in_test_netns());
    ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
    ASSERT_TRUE(start_agent());
    ASSERT_TRUE(wait_log(kHolding, 1, 30000)) << agent_log();
  }
};

TEST_F(AgentInLab, AfterTheCheckInTheAgentRestartsAndDetectsAgain) {
  hold_adapter_block();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(in_test_netns());
  EXPECT_TRUE(marker_present());
  // status tells the block, in the documented JSON.
  auto st = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  EXPECT_EQ(st.exit_code, 0) << st.out;
  EXPECT_EQ(corvane_test::schema_faults("status.schema.json", st.out), "");
  EXPECT_NE(st.out.find("\"marker\": \"present\""), std::string::npos) << st.out;
  // The administrator checks in: the plug-in brings the links back, and its monitor ends.
  auto ci = run_program({CORVANE_AGENT, "--config", config, "checkin"}, 30000, true);
  EXPECT_EQ(ci.exit_code, 0) << ci.out;
  EXPECT_NE(ci.out.find("adapter block ended: marker removed"), std::string::npos) << ci.out;
  EXPECT_NE(ci.out.find("\nlinks up\n"), std::string::npos) << ci.out;
  // Each address and route the device tool recorded is named as the kernel lists it again.
  EXPECT_NE(ci.out.find(std::string("\naddress ") + kAddrA + "/24 dev va: back\n"), std::string::npos) << ci.out;
  EXPECT_NE(ci.out.find(std::string("\nroute default via ") + kAddrB + " dev va: back\n"), std::string::npos) << ci.out;
  EXPECT_TRUE(wait_log("check-in by uid 0: adapter block ended", 1, 1000)) << agent_log();
  ASSERT_TRUE(wait_log("restarting the agent: the adapter block ended with the check-in", 1, 45000)) << agent_log();
  // The running agent took the note checkin left, for its entry of who checked in.
  EXPECT_FALSE(std::filesystem::exists(dir() + "/data/checkin-note.json"));
  EXPECT_TRUE(wait_log("started as", 2, 10000)) << agent_log();
  // The fresh plug-in watches again: the peer is still reachable, so it blocks again.
  EXPECT_TRUE(wait_log(kHolding, 2, 30000)) << agent_log();
  EXPECT_TRUE(marker_present());
  EXPECT_FALSE(link_up("va"));
}

// With an agent running, checkin reads the device tool's record before the agent's enable
// uses it, waits (bounded) for each entry, and names the one that did not come back: exit 1.
// A spare port, down before the block, is no link that did not come back: it is named as
// left down, and not waited for. The agent's later enable runs put the route back once its
// gateway can be reached again.
TEST_F(AgentInLab, CheckInWithTheAgentNamesTheRouteThatDidNotComeBack) {
  ASSERT_TRUE(in_test_netns());
  ASSERT_TRUE(corvane_test::ip({"link", "add", "spare", "type", "veth", "peer", "name", "spare2"}));
  hold_adapter_block();
  if (HasFatalFailure()) return;
  const std::vector<std::string> in_the_way = {"unreachable", std::string(kAddrB) + "/32", "scope", "link"};
  std::vector<std::string> add = {"route", "add"};
  add.insert(add.end(), in_the_way.begin(), in_the_way.end());
  ASSERT_TRUE(corvane_test::ip(add));
  auto ci = run_program({CORVANE_AGENT, "--config", config, "checkin"}, 30000, true);
  EXPECT_EQ(ci.exit_code, 1) << ci.out;
  EXPECT_NE(ci.out.find("\nlinks up\n"), std::string::npos) << ci.out;
  for (const char* spare : {"spare", "spare2"})
    EXPECT_NE(ci.out.find(std::string("\nlink ") + spare + ": left down, as it was before the block\n"), std::string::npos)
        << ci.out;
  EXPECT_EQ(ci.out.find("links still down"), std::string::npos) << ci.out;
  EXPECT_FALSE(link_up("spare"));
  EXPECT_NE(ci.out.find(std::string("\naddress ") + kAddrA + "/24 dev va: back\n"), std::string::npos) << ci.out;
  EXPECT_NE(ci.out.find(std::string("corvane-agent: route default via ") + kAddrB +
                        " dev va: not back after 10 s; the agent tries again at 5, 10 and 15 s\n"),
            std::string::npos)
      << ci.out;
  EXPECT_TRUE(wait_log("error: check-in by uid 0 failed: route default via", 1, 1000)) << agent_log();
  add[1] = "del";
  ASSERT_TRUE(corvane_test::ip(add));
  bool back = false;
  for (int waited = 0; waited < 15000 && !back; waited += 200) {
    back = corvane_test::net_view().find(std::string("default via ") + kAddrB + " dev va") != std::string::npos;
    if (!back) ::usleep(200000);
  }
  EXPECT_TRUE(back) << corvane_test::net_view() << agent_log();
}

TEST_F(AgentInLab, ABadPolicyEditKeepsTheOldPolicyBlocking) {
  const std::string good = std::string("net=define:") + kAddrB + ",block=ip,audit=no,pop=once";
  write_config(good);
  ASSERT_TRUE(start_agent());
  auto drop_seen = [](int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 200) {
      if (corvane::nft_state().active) return true;
      ::usleep(200000);
    }
    return false;
  };
  ASSERT_TRUE(in_test_netns());
  ASSERT_TRUE(drop_seen(30000)) << agent_log();
  // status tells the drop as an object, with the seconds until the kernel lifts it.
  auto st = run_program({CORVANE_AGENT, "--config", config, "status", "--json"});
  EXPECT_EQ(corvane_test::schema_faults("status.schema.json", st.out), "");
  auto j = nlohmann::json::parse(st.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << st.out;
  EXPECT_EQ(j["ip_drop"]["in_force"], true) << st.out;
  EXPECT_GT(j["ip_drop"]["lifts_in_s"].get<double>(), 0) << st.out;
  EXPECT_EQ(j["protection"], "holding an IP drop");
  write_config(std::string("net=define:") + kAddrB + ",block=ip,audit=no");  // no pop=: the plug-in would reject it
  ASSERT_TRUE(wait_log("policy file not taken, the policy in force stays: " + config + ":13: ", 1, 5000)) << agent_log();
  // The policy in force still acts: when the outreach ends, a pass finds nothing and lifts
  // the drop. Handed to the plug-in, the text would have reset it to block nothing, and the
  // drop would stay until its kernel-side timeout with nobody watching.
  ASSERT_TRUE(peer_link(false));
  bool lifted = false;
  for (int waited = 0; waited < 30000 && !lifted; waited += 200) {
    lifted = !corvane::nft_state().active;
    if (!lifted) ::usleep(200000);
  }
  EXPECT_TRUE(lifted) << agent_log();
}

// Without an agent to see the marker go, checkin brings the links back itself; with no
// block, it says there is nothing to do.
TEST_F(AgentInLab, CheckInWithoutAnAgentBringsTheLinksBack) {
  write_config("net=othernet,block=card,audit=no,pop=once");
  ASSERT_TRUE(in_test_netns());
  auto set = reg({"set", "SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc", "2026-01-01 00:00:00"});
  ASSERT_EQ(set.exit_code, 0);
  EXPECT_EQ(set.out, "snm_findnc set under SOFTWARE\\PavonixAppSys\\CorvaneAgent\n");
  EXPECT_EQ(reg({"list", "SOFTWARE\\PavonixAppSys\\CorvaneAgent"}).out, "snm_findnc\n");
  ASSERT_TRUE(corvane_test::ip({"link", "set", "va", "down"}));
  auto r = run_program({CORVANE_AGENT, "--config", config, "checkin"}, 30000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("adapter block ended: marker removed (the block began 2026-01-01 00:00:00)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("no agent runs: links brought back"), std::string::npos) << r.out;
  EXPECT_FALSE(marker_present());
  EXPECT_TRUE(link_up("va"));
  // The note for a running agent's record of who checked in, by either program.
  const std::string note = dir() + "/data/checkin-note.json";
  auto noted = [&] { return nlohmann::json::parse(std::ifstream(note), nullptr, false); };
  EXPECT_NE(noted().value("command", "").find(" checkin"), std::string::npos) << noted().dump();
  EXPECT_EQ(noted().value("uid", -1), static_cast<int>(::getuid()));
  r = run_program({CORVANE_AGENT, "--config", config, "checkin"}, 30000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "no adapter block in force: nothing to check in\n");
  ASSERT_EQ(reg({"set", "SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc", "x"}).exit_code, 0);
  ASSERT_EQ(reg({"delete", "HKLM\\SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc"}).exit_code, 0);
  EXPECT_NE(noted().value("command", "").find("corvane-reg "), std::string::npos) << noted().dump();
}

// unblock and checkin (no agent running) name each link, address and route that came back
// and each that did not, as the kernel lists them afterwards, and exit 1 when one did not:
// also when the device tool found "already there" what is in truth another route in its
// place.
TEST_F(AgentInLab, UnblockAndCheckInNameEachAddressAndRouteThatCameBackOrNot) {
  write_config("net=othernet,block=card,audit=no,pop=once");
  ASSERT_TRUE(in_test_netns());
  ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
  std::filesystem::create_directories(dir() + "/data");
  ::chmod((dir() + "/data").c_str(), 0700);
  const std::string def = std::string("route default via ") + kAddrB + " dev va";
  const std::vector<std::string> back = {"link va: up", std::string("address ") + kAddrA + "/24 dev va: back"};
  struct Case {
    const char* command;
    std::vector<std::string> in_the_way;  // an ip(8) route added during the block
    int exit_code;
    std::string route_line;
  };
  const Case cases[] = {
      {"unblock", {}, 0, def + ": back"},
      {"checkin", {}, 0, def + ": back"},
      {"unblock", {"unreachable", std::string(kAddrB) + "/32", "scope", "link"}, 1,
       "corvane-agent: " + def + ": not back (No route to host)"},
      {"checkin", {"unreachable", std::string(kAddrB) + "/32", "scope", "link"}, 1,
       "corvane-agent: " + def + ": not back (No route to host)"},
      {"unblock", {"blackhole", "default"}, 1, "corvane-agent: " + def + ": not back (another one holds its place)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.in_the_way.empty() ? "" : " with " + c.in_the_way[0]));
    ASSERT_EQ(reg({"set", "SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc", "2026-01-01 00:00:00"}).exit_code, 0);
    ASSERT_EQ(run_program({"/usr/bin/env", "CORVANE_STATE_DIR=" + dir() + "/data", CORVANE_TORVANE, "disable", "class=net"})
                  .exit_code,
              0);
    std::vector<std::string> add = {"route", "add"};
    add.insert(add.end(), c.in_the_way.begin(), c.in_the_way.end());
    if (!c.in_the_way.empty()) {
      ASSERT_TRUE(corvane_test::ip(add));
    }
    auto r = run_program({CORVANE_AGENT, "--config", config, c.command}, 30000, true);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const std::string& l : back) EXPECT_NE(r.out.find(l + "\n"), std::string::npos) << l << "\n" << r.out;
    EXPECT_NE(r.out.find(c.route_line + "\n"), std::string::npos) << r.out;
    const bool summed_up = r.out.find("no agent runs: links brought back") != std::string::npos;
    EXPECT_EQ(summed_up, c.exit_code == 0 && std::string(c.command) == "checkin") << r.out;
    EXPECT_TRUE(link_up("va"));
    if (!c.in_the_way.empty()) {
      add[1] = "del";
      ASSERT_TRUE(corvane_test::ip(add));
      // The record was kept: the next unblock puts back what is missing.
      auto again = run_program({CORVANE_AGENT, "--config", config, "unblock"}, 30000, true);
      EXPECT_EQ(again.exit_code, 0) << again.out;
      EXPECT_NE(again.out.find(def + ": back\n"), std::string::npos) << again.out;
    }
  }
}

// The agent's state on a file system that fills up: small tmpfs mounts under the plug-in's
// queue and the agent's data folder (its outbox), in a mount namespace of the agent's own (the
// machine's mounts are not touched). The core refuses what it cannot keep, so the plug-in keeps
// the report in its queue, which cannot be written either: one warning when writes start to
// fail, not one per attempt; the drop holds meanwhile; the report is written when space is
// back (one notice) and delivered once the server is there.
TEST_F(AgentInLab, AFullDiskUnderTheQueueIsToldOnceAndLosesNothing) {
  ASSERT_TRUE(in_test_netns());
  int port = 0;
  ::close(corvane_test::loopback_socket(false, port));  // nobody listens there yet
  write_config(std::string("net=define:") + kAddrB + ",block=ip,audit=yes_try,pop=once",
               "[server]\nurl = \"http://127.0.0.1:" + std::to_string(port) + "\"\ncheck_seconds = 1\ntimeout_ms = 500\n");
  const std::string queue_dir = dir() + "/agent/arc_file", queue = queue_dir + "/his_una_outnet";
  const std::string data_dir = dir() + "/data";
  for (const std::string& d : {queue_dir, data_dir}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_TRUE(peer_link(false));  // no outreach until the disk is full
  ASSERT_TRUE(start_agent({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                           "mount -t tmpfs -o size=64k,mode=0700 corvane-queue \"$0\" && "
                           "mount -t tmpfs -o size=1m,mode=0700 corvane-data \"$1\" && shift && exec \"$@\"",
                           queue_dir, data_dir}));
  ASSERT_TRUE(wait_log("started as", 1, 15000)) << agent_log();
  const std::string pid = std::to_string(agent.pid());
  auto in_agent_mounts = [&](const std::string& script) {
    return run_program({"/usr/bin/nsenter", "-t", pid, "-m", "--", "/bin/sh", "-c", script, queue_dir, data_dir})
        .exit_code;
  };
  in_agent_mounts("cat /dev/zero > \"$0/fill\"; cat /dev/zero > \"$1/fill\"");  // each ends with ENOSPC
  ASSERT_EQ(in_agent_mounts("test -s \"$0/fill\" && test -s \"$1/fill\""), 0) << "the tmpfs mounts are not the agent's";
  ASSERT_NE(::access((queue_dir + "/fill").c_str(), F_OK), 0) << "the tmpfs is visible outside the agent's namespace";

  ASSERT_TRUE(peer_link(true));
  ASSERT_TRUE(wait_log("warning: the report queue " + queue + " cannot be written", 1, 30000)) << agent_log();
  EXPECT_NE(agent_log().find("No space left on device"), std::string::npos) << agent_log();
  EXPECT_TRUE(corvane::nft_state().active) << "the drop is not in force\n" << agent_log();
  ::sleep(5);  // two heartbeats, each writing the queue again
  EXPECT_EQ(count_in_log("cannot be written"), 1u) << agent_log();
  EXPECT_TRUE(corvane::nft_state().active) << agent_log();

  ASSERT_EQ(in_agent_mounts("rm \"$0/fill\" \"$1/fill\""), 0);
  EXPECT_TRUE(wait_log("the report queue " + queue + " is written again", 1, 10000)) << agent_log();
  EXPECT_EQ(in_agent_mounts("test -s \"$0/his_una_outnet\""), 0);

  corvane_test::Child server;
  const std::string store = dir() + "/store.jsonl";
  ASSERT_TRUE(server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port",
                            std::to_string(port), "--store", store}));
  ASSERT_EQ(server.first_line(10000).rfind("listening on ", 0), 0u);
  bool delivered = false;
  for (int waited = 0; waited < 15000 && !delivered; waited += 200) {
    std::ifstream in(store);
    std::string line;
    while (std::getline(in, line)) delivered = delivered || line.find("\"lab\"") != std::string::npos;
    if (!delivered) ::usleep(200000);
  }
  EXPECT_TRUE(delivered) << agent_log();
  server.stop();
}

// unblock on a running agent with the outreach going on: the plug-in held its block as
// standing and would never ask again; the agent restarts its protection, so the block is
// back within a probe pass, and status says why it restarted.
struct Kind {
  const char* name;
  const char* block;
};
inline void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }
class UnblockInLab : public corvane_test::AgentLab, public ::testing::WithParamInterface<Kind> {
 protected:
  bool blocked() {
    return std::string(GetParam().block) == "ip" ? corvane::nft_state().active : marker_present() && !link_up("va");
  }
  bool wait_blocked(bool want, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 200) {
      if (blocked() == want) return true;
      ::usleep(200000);
    }
    return false;
  }
};

TEST_P(UnblockInLab, ARunningAgentBlocksAgainWhileTheOutreachGoesOn) {
  write_config(std::string("net=define:") + kAddrB + ",block=" + GetParam().block + ",audit=no,pop=once");
  ASSERT_TRUE(start_agent());
  ASSERT_TRUE(in_test_netns());
  ASSERT_TRUE(wait_blocked(true, 30000)) << agent_log();
  ASSERT_TRUE(in_test_netns());
  auto r = run_program({CORVANE_AGENT, "--config", config, "unblock"}, 30000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("the running agent (pid " + std::to_string(agent.pid()) + ") restarts its protection"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("enabled va"), std::string::npos) << "the device tool's lines in unblock's output:\n" << r.out;
  ASSERT_TRUE(wait_log("restarting the agent: the blocks were lifted by corvane-agent unblock", 1, 10000)) << agent_log();
  EXPECT_TRUE(wait_log("started as", 2, 10000)) << agent_log();
  // The peer still answers: the fresh plug-in's first pass blocks again.
  EXPECT_TRUE(wait_blocked(true, 20000)) << agent_log();
  r = run_program({CORVANE_AGENT, "--config", config, "status"}, 15000);
  EXPECT_NE(r.out.find("restarted itself 1 time(s), last because the blocks were lifted by corvane-agent unblock"),
            std::string::npos)
      << r.out;
  EXPECT_NE(agent_log().find("unblock by uid 0: "), std::string::npos) << agent_log();
}

INSTANTIATE_TEST_SUITE_P(Blocks, UnblockInLab, ::testing::Values(Kind{"ip_drop", "ip"}, Kind{"adapter", "card"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What an administrator runs to lift every block, with or without the plug-in.
class LiftInLab : public corvane_test::AgentLab, public ::testing::WithParamInterface<const char*> {};

TEST_P(LiftInLab, LeavesNoDropNoDownedLinkNoMarker) {
  write_config("net=othernet,block=no,audit=no,pop=once");
  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(reg({"set", "SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc", "2026-01-01 00:00:00"}).exit_code, 0);
  std::string err;
  ASSERT_EQ(corvane::nft_block(600, &err), 0) << err;
  ASSERT_TRUE(corvane_test::ip({"link", "set", "va", "down"}));
  ASSERT_TRUE(in_test_netns());
  auto r = run_program({CORVANE_AGENT, "--config", config, GetParam()}, 30000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(corvane::nft_state().table) << r.out;
  EXPECT_TRUE(link_up("va")) << r.out;
  EXPECT_FALSE(marker_present()) << r.out;
  EXPECT_EQ(corvane_test::echo_replies(kAddrB, 3, 300), 3) << r.out;
  // Nothing left to lift: said so, and still a success. A link that is down with no
  // adapter block held (a spare port, say) is not the agent's to bring up.
  ASSERT_TRUE(in_test_netns());
  ASSERT_TRUE(corvane_test::ip({"link", "add", "spare", "type", "veth", "peer", "name", "spare2"}));
  r = run_program({CORVANE_AGENT, "--config", config, "unblock"}, 30000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("no block in force"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("link spare is down"), std::string::npos) << r.out;
  EXPECT_FALSE(link_up("spare"));
}

INSTANTIATE_TEST_SUITE_P(Commands, LiftInLab, ::testing::Values("unblock", "uninstall"));

}  // namespace
