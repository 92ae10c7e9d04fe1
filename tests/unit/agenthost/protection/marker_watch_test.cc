// When the host looks at the adapter block marker.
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

#include "runtime/agenthost/protection/marker_watch.h"
#include "runtime/os/linux/linux_internal.h"

namespace {

// The marker is looked at when the registry may have changed: a poke from this process, a
// write to the file by another connection (another program). The agent's own reads and other
// files of the folder are no news; without a watch the clock takes over at the busy pace.
TEST(MarkerWatchTest, WakesForWritesToTheRegistryOnly) {
  char tmpl[] = "/tmp/corvane-marker-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/registry.db";
  const std::string key = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
  pal::linux_os::Registry own(path);
  ASSERT_TRUE(own.set(key, "snm_local_me", "02:00:00:00:00:01"));
  corvane::MarkerWatch watch(path);
  ASSERT_TRUE(watch.unwatched().empty()) << watch.unwatched();
  auto readable = [&](int ms) {
    pollfd p{watch.fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  EXPECT_FALSE(readable(100));
  watch.poke();
  EXPECT_TRUE(readable(0));
  EXPECT_TRUE(watch.take());
  EXPECT_FALSE(watch.take());

  std::string value;
  EXPECT_EQ(own.get(key, "snm_findnc", value), pal::RegStatus::absent);
  EXPECT_FALSE(readable(100) && watch.take()) << "a read woke the agent";
  std::ofstream(dir + "/other.txt") << "x";
  EXPECT_FALSE(readable(100) && watch.take()) << "another file woke the agent";

  {
    pal::linux_os::Registry other(path);
    ASSERT_TRUE(other.set(key, "snm_findnc", "2026-01-01 00:00:00"));
  }
  EXPECT_TRUE(readable(1000));
  EXPECT_TRUE(watch.take());

  EXPECT_EQ(watch.next_look(0, false), corvane::MarkerWatch::kIdleMs);
  EXPECT_EQ(watch.next_look(0, true), corvane::MarkerWatch::kBusyMs);
  corvane::MarkerWatch blind(dir + "/missing/registry.db");
  EXPECT_FALSE(blind.unwatched().empty());
  EXPECT_EQ(blind.next_look(0, false), corvane::MarkerWatch::kBusyMs);
  std::filesystem::remove_all(dir);
}

}  // namespace
