// The report history's bounds.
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

#include "runtime/agenthost/delivery/history.h"

namespace {

// Six rows go into a history in a fresh temporary folder, and listing them before and after two
// prunes shows the time filter, the row cap and the age cutoff.
TEST(ReportHistoryBounds, OldAndSurplusRowsGoAndSinceSelects) {
  char dir[64] = "/tmp/corvane-hist-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  corvane::ReportHistory h;
  ASSERT_TRUE(h.open(std::string(dir) + "/reports.db"));
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(h.add(i * 1000, "HostSecurity", "UnauthAccess", "{}"));
  std::vector<corvane::HistoryRow> rows;
  ASSERT_TRUE(h.list(rows, 0, 4000));
  // The lower bound is inclusive: 4000, 5000 and 6000 match, oldest first.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.front().delivered_ms, 4000);
  // The cutoff alone would still leave 3000, so the cap must remove it.
  ASSERT_TRUE(h.prune(2000, 3));  // older than 2 s, and all but the newest three
  ASSERT_TRUE(h.list(rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.front().delivered_ms, 4000);
  // Three rows are well under a cap of 100, so the cutoff alone drops 4000 and 5000.
  ASSERT_TRUE(h.prune(5500, 100));
  ASSERT_TRUE(h.list(rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().delivered_ms, 6000);
  std::filesystem::remove_all(dir);
}

}  // namespace
