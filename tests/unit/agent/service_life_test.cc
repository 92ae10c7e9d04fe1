// The agent as the service manager sees it: ready once the plug-in runs, the watchdog fed from
// its loop, stopping announced and a clean exit on SIGTERM; a fatal start exits non-zero
// without ever claiming readiness. A stand-in plug-in and no management server: nothing
// leaves the machine.
#include <gtest/gtest.h>

#include "tests/unit/root_tests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ServiceLife : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_NEED_ROOT("the agent runs as root only");
    char tmpl[] = "/tmp/pd-life-XXXXXX";
    dir = ::mkdtemp(tmpl);
    sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/notify", dir.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);  // our own child, by its id
      ::waitpid(pid, nullptr, 0);
    }
    if (sock >= 0) ::close(sock);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // An existing plug-in is copied into the test's folder: its own folders belong to root then.
  void write_config(const std::string& given) {
    const std::string d = dir;
    std::string plugin = given;
    std::error_code ec;
    if (fs::exists(given) && fs::copy_file(given, d + "/plugin.so", ec)) plugin = d + "/plugin.so";
    path = d + "/agent.toml";
    std::ofstream(path) << "plugin = \"" << plugin << "\"\nheartbeat_seconds = 1\n"
                        << "[folders]\nexe_dir = \"" << d << "/agent\"\nwindows_dir = \"" << d
                        << "/win\"\nlog_dir = \"" << d << "/log\"\ndata_dir = \"" << d
                        << "/data\"\nregistry_path = \"" << d << "/reg/registry.db\"\n";
    ::chmod(path.c_str(), 0600);
  }

  // The agent with the environment a service manager gives it (a 2 s watchdog).
  bool start() {
    std::vector<std::string> args = {CORVANE_AGENT, "--config", path, "run"};
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                    "NOTIFY_SOCKET=" + dir + "/notify", "WATCHDOG_USEC=2000000"};
    std::vector<char*> av, ev;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }

  // The messages that arrive within timeout_ms, until one equal to `until` (if given).
  std::vector<std::string> messages(int timeout_ms, const std::string& until = "") {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.emplace_back(buf, static_cast<size_t>(n));
      if (!until.empty() && got.back() == until) break;
    }
    return got;
  }

  int wait_exit(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      ::usleep(50000);
    }
    return -2;
  }

  std::string dir, path;
  int sock = -1;
  pid_t pid = -1;
};

TEST_F(ServiceLife, ReadyThenFedThenStoppedCleanly) {
  write_config(CORVANE_FULL_PLUGIN);
  ASSERT_TRUE(start());
  auto first = messages(10000, "READY=1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), "READY=1");
  // At half the 2 s period: at least two feeds in three seconds.
  int feeds = 0;
  for (const auto& m : messages(3000)) feeds += m == "WATCHDOG=1";
  EXPECT_GE(feeds, 2);
  ::kill(pid, SIGTERM);
  auto last = messages(5000, "STOPPING=1");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "STOPPING=1");
  EXPECT_EQ(wait_exit(5000), 0);
}

TEST_F(ServiceLife, PlugInThatCannotLoadExitsNonZeroAndNeverReady) {
  write_config(dir + "/missing.so");
  ASSERT_TRUE(start());
  EXPECT_EQ(wait_exit(10000), 1);
  for (const auto& m : messages(200)) EXPECT_NE(m, "READY=1");
}

}  // namespace
