// The one-agent lock on the store.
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

#include "runtime/agenthost/service/lock.h"
#include "tests/unit/root_tests.h"

namespace {

TEST(AgentLockTest, ASecondAgentOnTheStoreIsToldWhoHoldsIt) {
  char dir[64] = "/tmp/corvane-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string why;
  EXPECT_EQ(corvane::lock_holder(dir), 0);
  {
    corvane::AgentLock first;
    ASSERT_TRUE(first.acquire(dir, why)) << why;
    EXPECT_EQ(corvane::lock_holder(dir), ::getpid());
    corvane::AgentLock second;  // its own open file: flock refuses it as it would another process
    EXPECT_FALSE(second.acquire(dir, why));
    EXPECT_NE(why.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << why;
  }
  EXPECT_EQ(corvane::lock_holder(dir), 0);
  std::filesystem::remove_all(dir);
}

// The store's folder is full (a small tmpfs in a mount namespace of a child): the lock is
// still taken, with a warning for the pid it could not write.
TEST(AgentLockTest, AFullDiskCostsThePidNotTheLock) {
  CORVANE_NEED_ROOT("mounts a full file system in a mount namespace");
  char dir[64] = "/tmp/corvane-full-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string said = "setup";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir, "tmpfs", 0, "size=16k") == 0) {
      const std::string lock = std::string(dir) + "/" + corvane::kLockFileName;
      int keep = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);  // made before the disk filled up
      ::close(keep);
      int fill = ::open((std::string(dir) + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
      char block[4096] = {};
      for (int i = 0; i < 64 && ::write(fill, block, sizeof block) > 0; ++i) {
      }
      ::close(fill);
      corvane::AgentLock l;
      std::string why;
      said = l.acquire(dir, why) ? "held|" + l.warning() : "refused|" + why;
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got.rfind("held|", 0), 0u) << got;
  EXPECT_NE(got.find("holds no pid (No space left on device)"), std::string::npos) << got;
}

}  // namespace
