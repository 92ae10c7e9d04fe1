// When protection needs a fresh process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/agenthost/protection/protection_watch.h"

namespace {

// A scripted run of the host's watch: (time, marker present, enable runs so far).
struct Step {
  std::int64_t t;
  bool marker;
  std::uint64_t runs;
  corvane::ProtectionWatch::State state;
  bool restart;
};

void play(const std::vector<Step>& steps, bool policy = true, bool store_fails_when_absent = false) {
  corvane::ProtectionWatch w;
  w.set_policy(policy);
  for (const Step& s : steps) {
    w.observe(s.t,
              s.marker                  ? pal::RegStatus::found
              : store_fails_when_absent ? pal::RegStatus::error
                                        : pal::RegStatus::absent,
              s.runs);
    const std::string why = w.restart_due(s.t);
    EXPECT_EQ(!why.empty(), s.restart) << "at " << s.t << ": " << why;
    EXPECT_EQ(w.state(), s.state) << "at " << s.t;
  }
}

TEST(ProtectionWatchTest, RestartsOnlyOnceTheCheckInsEnableRunsAreDone) {
  using S = corvane::ProtectionWatch::State;
  // Block held, check-in, four enable runs at 0, 5, 10, 15 s, a settle pause, restart.
  play({{0, false, 0, S::monitoring, false},
        {1000, true, 0, S::holding_block, false},
        {9000, true, 0, S::holding_block, false},
        {10000, false, 1, S::restarting, false},
        {20000, false, 3, S::restarting, false},
        {25000, false, 4, S::restarting, false},
        {26000, false, 4, S::restarting, false},
        {27000, false, 4, S::restarting, true}});
  // Enable runs from before the block (an uninstall's, say) are not counted.
  play({{0, false, 7, S::monitoring, false},
        {1000, true, 7, S::holding_block, false},
        {2000, false, 8, S::restarting, false},
        {10000, false, 9, S::restarting, false}});
  // Enable runs never seen: the wait ends all the same.
  play({{0, true, 0, S::holding_block, false},
        {1000, false, 0, S::restarting, false},
        {1000 + corvane::ProtectionWatch::kCheckInWaitMs, false, 0, S::restarting, true}});
  // A store that cannot be read is no check-in, however long it lasts.
  play({{0, true, 0, S::holding_block, false},
        {1000, false, 0, S::holding_block, false},
        {1000 + 2 * corvane::ProtectionWatch::kCheckInWaitMs, false, 4, S::holding_block, false}},
       true, true);
  // No block ever: no restart; without a policy the state says so.
  play({{0, false, 0, S::no_policy, false}, {600000, false, 2, S::no_policy, false}}, false);
}

TEST(ProtectionWatchTest, ARemovedPolicyRestartsAtOnce) {
  corvane::ProtectionWatch w;
  w.set_policy(true);
  w.observe(0, pal::RegStatus::absent, 0);
  EXPECT_EQ(w.restart_due(0), "");
  w.policy_removed();
  EXPECT_EQ(w.restart_due(1), "the policy entry was removed");
  EXPECT_EQ(w.state(), corvane::ProtectionWatch::State::restarting);
}

}  // namespace
