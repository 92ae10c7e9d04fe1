/*
 * Drives the ping probe against the simulated world and checks what it pings, when, and what it
 * asks of the monitor. The policy set before a pass decides the target list; an answer leads to a
 * block, a pass without answers to a release, and an empty list to neither. The timing tests move
 * the simulated clock to just before and exactly onto each step, so a wait that is too short or
 * too long fails. The probe is a single shared instance, so each test sets its policy before using
 * it.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "probe_fixture.h"
#include "probes/HTestCanPing.h"

using namespace probe_test;

namespace {

class CanPingTest : public ProbeTest {};

TEST_F(CanPingTest, TargetListFollowsNetBits) {
  struct Case {
    const char* name;
    bool enable;
    int net;
    std::vector<std::string> want;
  };
  const std::vector<std::string> def{"pub1.example", "pub2.example"};
  const std::vector<std::string> define{"198.18.0.7", "intra.example"};
  // All three lists are filled in each row, so the result depends on enable and net alone.
  // Internet and othernet share the default hosts, which must appear once even when both bits are
  // set, and define entries follow them.
  const std::vector<Case> cases{
      {"disabled", false, kInternet | kOthernet | kDefine | kSpecial, {}},
      {"none", true, 0, {}},
      {"internet", true, kInternet, def},
      {"othernet", true, kOthernet, def},
      {"both copy once", true, kInternet | kOthernet, def},
      {"define", true, kDefine, define},
      {"internet then define", true, kInternet | kDefine,
       {"pub1.example", "pub2.example", "198.18.0.7", "intra.example"}},
      {"special is not pinged", true, kSpecial, {}},
  };
  HTestCanPing* probe = HTestCanPing::ins();
  // The same instance throughout: each load must drop the previous pass's list.
  for (const auto& c : cases) {
    Policy p;
    p.enable = c.enable;
    p.net = c.net;
    p.default_host = def;
    p.define_url = define;
    p.special_ip = {"198.18.0.9"};
    set_policy(p);
    probe->load_targets();
    EXPECT_EQ(to_s(probe->mvt_target), c.want) << c.name;
  }
}

TEST_F(CanPingTest, LoadTargetsWaitsForThePolicyLock) {
  Policy p;
  p.net = kInternet;
  p.default_host = {"pub1.example"};
  set_policy(p);
  HPalGlobal* g = HPalGlobal::ins();
  std::atomic<bool> done{false};
  g->m_mutex.lock();
  std::thread t([&] {
    HTestCanPing::ins()->load_targets();
    done = true;
  });
  // This is real time, not the simulated clock: it gives the other thread a chance to run past the
  // lock if it did not wait for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "load_targets read the lists while the parser held the lock";
  // The lock must be released before the join, or the two threads would wait for each other for
  // ever.
  g->m_mutex.unlock();
  t.join();
  EXPECT_TRUE(done.load());
}

TEST_F(CanPingTest, AnsweringTargetBlocksAndASilentPassReleases) {
  Policy p;
  p.net = kInternet;
  p.block = kIp;
  p.default_host = {"pub1.example", "pub2.example", "pub3.example"};
  set_policy(p);
  world().set_ping_answer("pub1.example", true);
  // The probe keeps running passes, so its thread is detached instead of joined, and the counts
  // are read after the world has settled.
  HTestCanPing::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());

  // The first target answers: one ping, one OK line, one block, then the 4000 ms wait.
  EXPECT_EQ(world().pings(), std::vector<std::string>{"pub1.example"});
  EXPECT_EQ(count_lines("[2][HTestCanPing:56] HTestCanPing start"), 1);
  EXPECT_EQ(count_lines("[2][HTestCanPing:70] ping OK:pub1.example"), 1);
  auto blocks = calls("msg_network_control");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].args, (std::vector<std::string>{"28800", "2", ""}));
  EXPECT_EQ(releases_ip_kind(), 0);

  // With IP data dropped nothing answers: the next pass is silent and lifts the block.
  world().set_ping_answer("pub1.example", false);
  // One millisecond before the end of the wait nothing may have happened, which proves that the
  // 4000 ms are kept in full.
  advance_to(3999);
  EXPECT_EQ(world().pings().size(), 1u);
  advance_to(4000);
  EXPECT_EQ(world().pings().size(), 2u);
  // The second pass pings at 4000, 5000 and 6000 and waits 1000 ms after each, so the release
  // falls at 7000. With the one ping of the first pass this makes four.
  advance_to(4000 + 3000);
  EXPECT_EQ(world().pings().size(), 4u);
  blocks = calls("msg_network_control");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].args, (std::vector<std::string>{"0", "2", ""}));
  EXPECT_EQ(blocks[1].at_ms, t0_ + 7000);
  EXPECT_EQ(releases_ip_kind(), 1);
}

// N silent targets: each ping followed by a 1000 ms wait, one release, then 4000 ms.
class SilentPassTest : public ProbeTest, public ::testing::WithParamInterface<int> {};

// With three targets the pings fall at 0, 1000 and 2000, the release at 3000 and the first ping of
// the next pass at 7000.
TEST_P(SilentPassTest, PassTiming) {
  const int n = GetParam();
  Policy p;
  p.net = kDefine;
  p.block = kIp;
  for (int i = 0; i < n; ++i) p.define_url.push_back("198.18.0." + std::to_string(10 + i));
  set_policy(p);
  HTestCanPing::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(world().pings().size(), 1u);

  // The first ping has already been counted, so the loop starts at the second target and does not
  // run at all for n = 1.
  for (int k = 1; k < n; ++k) {
    advance_to(k * 1000 - 1);
    EXPECT_EQ(world().pings().size(), static_cast<size_t>(k)) << "at " << k * 1000 - 1;
    advance_to(k * 1000);
    EXPECT_EQ(world().pings().size(), static_cast<size_t>(k + 1)) << "at " << k * 1000;
  }
  advance_to(n * 1000 - 1);
  EXPECT_EQ(releases_ip_kind(), 0);
  advance_to(n * 1000);
  EXPECT_EQ(releases_ip_kind(), 1);
  EXPECT_EQ(calls("pmm_set_can_close")[0].at_ms, t0_ + n * 1000);
  advance_to(n * 1000 + 3999);
  EXPECT_EQ(world().pings().size(), static_cast<size_t>(n));
  EXPECT_EQ(releases_ip_kind(), 1);
  advance_to(n * 1000 + 4000);
  EXPECT_EQ(world().pings().size(), static_cast<size_t>(n + 1));

  std::vector<std::string> want = to_s(to_h(p.define_url));
  // The next pass begins again with the first target, which adds one entry to the expected list.
  want.push_back(p.define_url[0]);
  EXPECT_EQ(world().pings(), want);
  // The release is made even though nothing was blocked before, but then it sends no network
  // control message.
  EXPECT_TRUE(calls("msg_network_control").empty());
  EXPECT_EQ(count_lines("ping OK:"), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, SilentPassTest, ::testing::Values(1, 3));

// An empty list: each pass is a bare 4000 ms wait, with no call into the monitor.
class EmptyListTest : public ProbeTest, public ::testing::WithParamInterface<Policy> {};

TEST_P(EmptyListTest, NeitherMonitorOperationIsCalled) {
  set_policy(GetParam());
  HTestCanPing::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());
  // Long enough for five waits of 4000 ms, so a call made in a later pass would show as well.
  advance_to(20000);
  EXPECT_TRUE(world().pings().empty());
  EXPECT_EQ(releases_ip_kind(), 0);
  EXPECT_TRUE(calls("msg_network_control").empty());
  // The start line is written once for the thread, not once for each pass.
  EXPECT_EQ(count_lines("[2][HTestCanPing:56] HTestCanPing start"), 1);
}

// Hosts are present in all three lists, so an empty target list can come only from the disabled
// policy or from net bits that are not pinged.
Policy empty_list_policy(bool enable, int net) {
  Policy p;
  p.enable = enable;
  p.net = net;
  p.block = kIp;
  p.default_host = {"pub1.example"};
  p.define_url = {"198.18.0.7"};
  p.special_ip = {"198.18.0.9"};
  return p;
}

INSTANTIATE_TEST_SUITE_P(Lists, EmptyListTest,
                         ::testing::Values(empty_list_policy(false, kInternet | kDefine),
                                           empty_list_policy(true, kSpecial)),
                         [](const ::testing::TestParamInfo<Policy>& info) {
                           // The names stay unique because the two policies differ in enable;
                           // another policy here would need a further distinction, as GoogleTest
                           // does not accept duplicate names.
                           return info.param.enable ? std::string("SpecialOnly")
                                                    : std::string("Disabled");
                         });

}  // namespace
