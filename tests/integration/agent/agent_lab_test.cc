// The real agent with the real plug-in and device tool in a lab namespace: protection comes
// back after a check-in, a bad policy edit does not switch it off, and uninstall and
// unblock leave nothing cut off.
#include <ifaddrs.h>
#include <net/if.h>

#include <nlohmann/json.hpp>

#include "runtime/agenthost/net_block.h"
#include "tests/integration/agent/agent_lab.h"
#include "tests/unit/agent/json_schema.h"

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

class AgentInLab : public corvane_test::AgentLab {};

constexpr const char* kHolding = "protection: holding an adapter block";

TEST_F(AgentInLab, AfterTheCheckInTheAgentRestartsAndDetectsAgain) {
  write_config(std::string("net=define:") + kAddrB + ",block=card,audit=no,pop=once");
  ASSERT_TRUE(start_agent());
  ASSERT_TRUE(wait_log(kHolding, 1, 30000)) << agent_log();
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
  EXPECT_TRUE(wait_log("check-in by uid 0: adapter block ended", 1, 1000)) << agent_log();
  ASSERT_TRUE(wait_log("restarting the agent: the adapter block ended with the check-in", 1, 45000)) << agent_log();
  EXPECT_TRUE(wait_log("started as", 2, 10000)) << agent_log();
  // The fresh plug-in watches again: the peer is still reachable, so it blocks again.
  EXPECT_TRUE(wait_log(kHolding, 2, 30000)) << agent_log();
  EXPECT_TRUE(marker_present());
  EXPECT_FALSE(link_up("va"));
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
    lifted = !corvane::nft_state().table;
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
  r = run_program({CORVANE_AGENT, "--config", config, "checkin"}, 30000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "no adapter block in force: nothing to check in\n");
}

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
