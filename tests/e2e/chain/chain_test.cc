// The whole chain per block kind: a policy picked up through the entry points, the ping
// probe seeing outreach, the block and the alarm, the incident queued while the core
// refuses and delivered by a later heartbeat, and the release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/HPluPalisade.h"
#include "monitor/HSuperNetoutMgr.h"
#include "policy/HPalGlobal.h"
#include "runtime/sim/sim_world.h"

namespace {

using pal::sim::World;

const std::string kKey = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
const std::string kPid = "chain-1";
const std::string kAlarm = "Outreach is not allowed";
const std::string kNotice = "Network access restored";
const std::string kTitle = "Palisade";
const std::string kDisable = "Torvane.exe disable \"class=net\"";
const std::string kEnable = "Torvane.exe enable \"class=net\"";

World& world() { return World::get(); }

std::vector<std::string> calls_named(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& c : world().host_calls()) {
    if (c.name != name) continue;
    std::string s;
    for (std::size_t i = 0; i < c.args.size(); ++i) s += (i ? "," : "") + c.args[i];
    out.push_back(s);
  }
  return out;
}

std::size_t lines_with(const std::string& log, const std::string& part) {
  std::size_t n = 0;
  for (const auto& t : world().log_texts(log)) n += t.find(part) != std::string::npos;
  return n;
}

std::size_t runs_of(const std::string& cmd) {
  std::size_t n = 0;
  for (const auto& r : world().process_runs()) n += r.cmd_line == cmd;
  return n;
}

std::vector<int> core_statuses() {
  std::vector<int> out;
  for (const auto& r : world().core_reports()) out.push_back(r.status);
  return out;
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World::install();
    world().set_language_text(800, kTitle);
    world().set_language_text(801, kNotice);
    world().set_alarm_msg(kPid, kAlarm);
    world().set_program("Torvane.exe", pal::sim::ProgramScript{});
    pal::Adapter nic;
    nic.name = "eth0";
    nic.mac = "02:00:00:00:00:01";
    nic.up = true;
    nic.ips.push_back({"198.18.0.2", "255.255.255.0"});
    nic.gateways.push_back({"198.18.0.1", ""});
    world().set_adapters({nic});
    world().set_link_mac(nic.mac);
    world().set_arp_table({{"198.18.0.1", "02:00:00:00:00:AA", "eth0", false}});
    world().set_online(true);
    world().set_core_status(1);  // the core refuses until a test says otherwise
  }

  // vtplInit with no policy yet, then the policy arrives through vtplSetConfig.
  static void load(const std::string& policy) {
    HChar name1[64] = {}, name2[64] = {};
    vtplInit(name1, name2, 0);
    EXPECT_EQ("Palisade", HString(HString::string_type(name1)).get_str());
    pal::PolicyEntry entry;
    entry.pid = kPid;
    entry.functions = {0x8000};
    entry.types = {3};
    entry.settings[0x8000] = policy;
    world().set_policies({entry});
    vtplSetConfig(0, 0, 0, 0, 0);
    ASSERT_TRUE(world().settle());
  }

  // The first public probe host answers: the ping probe's next pass sees outreach.
  static std::string outreach(bool on) {
    const std::string host = HPalGlobal::ins()->mvt_default_host.at(0).get_str();
    world().set_ping_answer(host, on);
    return host;
  }

  // Advances in whole seconds until pred holds or the limit is reached.
  static bool run_until(const std::function<bool()>& pred, int max_s) {
    for (int s = 0; s < max_s && !pred(); ++s) world().advance(1000);
    return pred();
  }
};

TEST_F(ChainTest, IpKind) {
  load("net=internet,block=ip,audit=yes_try,pop=repeat");
  outreach(true);
  ASSERT_TRUE(run_until([] { return !calls_named("msg_network_control").empty(); }, 120));
  EXPECT_EQ("28800,2,", calls_named("msg_network_control")[0]);
  EXPECT_EQ(std::vector<std::string>{"4"}, calls_named("pmm_set_repop"));
  EXPECT_EQ(std::vector<std::string>{kAlarm + "," + kTitle + ",4"},
            calls_named("pop_alarm_message"));
  EXPECT_EQ(1u, lines_with("NetOut", "Disable All IP data !!!!"));
  EXPECT_EQ(std::vector<int>{1}, core_statuses());  // refused: queued

  // The core takes it again; the next heartbeat delivers the queued incident.
  world().set_core_status(0);
  vtplHeartbeat();
  ASSERT_EQ((std::vector<int>{1, 0}), core_statuses());
  const auto delivered = world().core_reports()[1];
  ASSERT_EQ(1u, delivered.copy->size());
  EXPECT_EQ(kPid, delivered.copy->at(0).mstr_pid.get_str());
  EXPECT_EQ(0x8000, delivered.copy->at(0).mi_function);

  // With IP data dropped nothing answers: the silent pass releases the block.
  outreach(false);
  ASSERT_TRUE(run_until([] { return calls_named("msg_network_control").size() >= 2; }, 120));
  EXPECT_EQ("0,2,", calls_named("msg_network_control")[1]);
  EXPECT_EQ(std::vector<std::string>{kNotice + ",5"}, calls_named("pop_msg"));
  EXPECT_FALSE(gb_alarm_popped.load());
  world().advance(60000);
  EXPECT_EQ(1u, calls_named("pop_msg").size());  // one notice per alarm
}

TEST_F(ChainTest, CardKind) {
  load("net=internet,block=card,audit=yes_try,pop=always");
  outreach(true);
  ASSERT_TRUE(run_until([] { return runs_of(kDisable) > 0; }, 120));
  std::string marker;
  EXPECT_TRUE(world().reg_value(kKey, "snm_findnc", marker));
  EXPECT_EQ(std::vector<std::string>{"6"}, calls_named("pmm_set_cannot_close"));
  EXPECT_EQ(std::vector<std::string>{kAlarm + "," + kTitle + ",6"},
            calls_named("pop_alarm_message"));
  EXPECT_EQ(std::vector<int>{1}, core_statuses());
  EXPECT_TRUE(HSuperNetoutMgr::ins()->mb_stop.load());

  world().set_core_status(0);
  vtplHeartbeat();
  EXPECT_EQ((std::vector<int>{1, 0}), core_statuses());

  // The administrator's check-in: uninstall removes the marker; the block ends.
  world().advance(4000);
  const std::size_t disables = runs_of(kDisable);
  EXPECT_GE(disables, 3u);
  vtplUninstall(0);
  EXPECT_FALSE(world().reg_value(kKey, "snm_findnc", marker));
  ASSERT_TRUE(run_until([] { return runs_of(kEnable) == 4; }, 30));
  EXPECT_EQ(std::vector<std::string>{kNotice + ",5"}, calls_named("pop_msg"));
  EXPECT_EQ(std::vector<std::string>{"6"}, calls_named("pmm_set_can_close"));
  const std::size_t after = runs_of(kDisable);
  world().advance(60000);
  EXPECT_EQ(after, runs_of(kDisable));
  EXPECT_EQ(4u, runs_of(kEnable));
  EXPECT_EQ(1u, lines_with("Quillfern", "HSuperNetoutMgr stop"));
}

TEST_F(ChainTest, NoKind) {
  load("net=internet,block=no,audit=yes_later,pop=always");
  outreach(true);
  ASSERT_TRUE(run_until([] { return !world().core_reports().empty(); }, 120));
  EXPECT_TRUE(calls_named("pop_alarm_message").empty());
  EXPECT_TRUE(calls_named("msg_network_control").empty());
  EXPECT_EQ(0u, runs_of(kDisable));
  EXPECT_EQ(std::vector<int>{1}, core_statuses());

  world().set_core_status(0);
  vtplHeartbeat();
  EXPECT_EQ((std::vector<int>{1, 0}), core_statuses());

  // Further detections of the same state are repeats: nothing more reaches the core,
  // and the release of a silent pass changes nothing in this kind.
  world().advance(60000);
  outreach(false);
  world().advance(60000);
  EXPECT_EQ(2u, world().core_reports().size());
  EXPECT_TRUE(calls_named("pop_msg").empty());
  EXPECT_TRUE(calls_named("pmm_set_can_close").empty());
}

}  // namespace
