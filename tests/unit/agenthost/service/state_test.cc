// The state file that status reads: replaced whole and on disk, or refused with the reason.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "runtime/agenthost/service/state.h"
#include "tests/failing_calls.h"

namespace {

// A state written over a disk that cannot sync is not taken for written: the last one that
// reached the disk stays, and the reason names the file.
TEST(StateFile, AWriteThatDoesNotReachTheDiskIsRefusedAndKeepsTheLastState) {
  char tmpl[] = "/tmp/corvane-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  corvane::AgentState s;
  s.pid = 7;
  s.protection = "watching";
  ASSERT_TRUE(corvane::write_state(dir, s));
  s.pid = 8;
  s.protection = "holding an adapter block";
  bool written = true;
  std::string why;
  CORVANE_SKIP_WITHOUT_FILTER(corvane_test::run_with_failing_calls(
      {{SYS_fsync}, {SYS_fdatasync}}, EIO, [&] { written = corvane::write_state(dir, s, &why); }));
  EXPECT_FALSE(written);
  EXPECT_EQ(why, dir + "/" + corvane::kStateFileName + ": Input/output error");
  corvane::AgentState r;
  ASSERT_TRUE(corvane::read_state(dir, r));
  EXPECT_EQ(r.pid, 7);
  EXPECT_EQ(r.protection, "watching");
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + corvane::kStateFileName + ".new"));
  std::filesystem::remove_all(dir);
}

}  // namespace
