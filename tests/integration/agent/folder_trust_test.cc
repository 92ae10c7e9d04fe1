// The agent's folders and tools as a local user (uid 65534) would attack them: a folder
// under a folder the user may write, log and data folders that are links to the user's
// own, a folder swapped after the start, tools that are the user's or link to the user's.
// Every folder is walked from / at start (and again on reload) and held open; the tools
// are run from the held folder's descriptor, checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/agenthost/config/folders.h"
#include "runtime/agenthost/config/trust.h"
#include "runtime/os/linux/linux_internal.h"
#include "tests/support/child_process.h"

#ifndef CORVANE_TEST_TMP
#define CORVANE_TEST_TMP "/tmp"  // sticky: root's entries below it stay root's
#endif

namespace {

namespace fs = std::filesystem;
constexpr uid_t kUser = 65534;

// Runs fn as the user in a child; its exit code (0: fn returned true).
int as_user(const std::function<bool()>& fn) { return corvane_test::run_as(kUser, fn); }

class FolderTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders must be root's, and the attacker is another user";
    // Under the build tree: root's all the way up, as the agent's own folders are.
    m_dir = std::string(CORVANE_TEST_TMP) + "/folders-XXXXXX";
    ASSERT_NE(::mkdtemp(m_dir.data()), nullptr);
    ::chmod(m_dir.c_str(), 0755);
    m_user = m_dir + "/user";  // the user's own folder
    fs::create_directory(m_user);
    ASSERT_EQ(::chown(m_user.c_str(), kUser, kUser), 0);
    m_cfg.exe_dir = m_dir + "/agent";
    m_cfg.windows_dir = m_dir + "/win";
    m_cfg.log_dir = m_dir + "/log";
    m_cfg.data_dir = m_dir + "/data";
    m_cfg.registry_path = m_dir + "/reg/registry.db";
    fs::create_directory(m_dir + "/agent");
    ::chmod((m_dir + "/agent").c_str(), 0700);
  }
  void TearDown() override {
    if (!m_dir.empty() && m_dir.back() != 'X') fs::remove_all(m_dir);
  }
  // A tool script that notes its name in the marker file and says it on its output.
  void tool(const std::string& path, const std::string& says, mode_t mode = 0755) {
    std::ofstream(path) << "#!/bin/sh\necho " << says << " >> " << m_dir << "/marker\necho " << says << "\n";
    ::chmod(path.c_str(), mode);
  }
  std::string marker() { return corvane_test::slurp(m_dir + "/marker"); }
  pal::ProcessResult run(const corvane::HeldFolders& held, const std::string& name, std::string& why) {
    return pal::linux_os::run_process(
        name, m_cfg.exe_dir, 10000, {},
        [&](const std::string& dir, const std::string& n) { return held.open_tool(dir, n, why); },
        [&](const std::string& dir) { return held.open_workdir(dir, why); });
  }
  std::string m_dir, m_user;
  pal::LinuxOsConfig m_cfg;
};

TEST_F(FolderTrust, EveryFolderIsWalkedFromTheRootAtStart) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"data folder under the user's folder", [&] { m_cfg.data_dir = m_user + "/data"; },
       "folder " + m_user + " must belong to root (it belongs to uid 65534)"},
      {"log folder a link to the user's folder",
       [&] {
         m_cfg.data_dir = m_dir + "/data";
         fs::remove_all(m_dir + "/log");  // made by the refused start before
         fs::create_directory_symlink(m_user, m_dir + "/log");
       },
       m_dir + "/log: is a symbolic link or not a folder"},
      {"data folder a link to the user's folder",
       [&] {
         fs::remove(m_dir + "/log");
         fs::remove_all(m_dir + "/data");
         fs::create_directory_symlink(m_user, m_dir + "/data");
       },
       m_dir + "/data: is a symbolic link or not a folder"},
      {"agent folder under a link", [&] {
         fs::remove(m_dir + "/data");
         fs::create_directory_symlink(m_dir + "/agent", m_dir + "/agent-link");
         m_cfg.exe_dir = m_dir + "/agent-link";
       }, m_dir + "/agent-link: is a symbolic link or not a folder"},
      {"agent folder others may write", [&] {
         m_cfg.exe_dir = m_dir + "/agent";
         ::chmod((m_dir + "/agent").c_str(), 01777);
       }, "folder " + m_dir + "/agent must be writable by root only (mode 1777)"},
  };
  for (const Case& c : cases) {
    c.make();
    corvane::HeldFolders held;
    std::string why;
    EXPECT_FALSE(held.hold(m_cfg, why)) << c.name;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
    EXPECT_TRUE(fs::is_empty(m_user)) << c.name << ": root made something where the user pointed";
  }
  ::chmod((m_dir + "/agent").c_str(), 0700);
  corvane::HeldFolders held;
  std::string why;
  EXPECT_TRUE(held.hold(m_cfg, why)) << why;
  EXPECT_TRUE(fs::is_directory(m_dir + "/agent/arc_file"));
  EXPECT_EQ(fs::status(m_dir + "/data").permissions(), fs::perms::owner_all);
}

// The parent is opened to everyone after the start (an administrator's slip): the user
// moves the agent folder away and puts one with their own tool in its place. The tool that
// runs is still root's, from the folder checked at the start; the reload's walk refuses.
TEST_F(FolderTrust, AFolderSwappedAfterTheStartChangesNothingThatRuns) {
  tool(m_dir + "/agent/Torvane", "root-tool");
  std::ofstream(m_dir + "/agent/Fetchwell") << "#!/bin/sh\npwd -P\n";
  ::chmod((m_dir + "/agent/Fetchwell").c_str(), 0755);
  corvane::HeldFolders held;
  std::string why;
  ASSERT_TRUE(held.hold(m_cfg, why)) << why;
  ::chmod(m_dir.c_str(), 0777);
  ASSERT_EQ(as_user([&] {
              if (::rename((m_dir + "/agent").c_str(), (m_dir + "/moved").c_str()) != 0) return false;
              if (::mkdir((m_dir + "/agent").c_str(), 0755) != 0) return false;
              std::ofstream(m_dir + "/agent/Torvane") << "#!/bin/sh\necho user-tool >> " << m_dir << "/marker\n";
              return ::chmod((m_dir + "/agent/Torvane").c_str(), 0755) == 0;
            }),
            0);
  auto r = run(held, "Torvane.exe", why);
  EXPECT_EQ(r.status, pal::RunStatus::exited) << why;
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(marker(), "root-tool\n");
  EXPECT_EQ(r.output, "root-tool\n") << "the tool's output did not come back with the result";
  // Started in the folder held, not in the user's one now at its path.
  r = run(held, "Fetchwell.exe", why);
  EXPECT_EQ(r.output, m_dir + "/moved\n") << why;
  EXPECT_FALSE(corvane::folders_acceptable(m_cfg, why));
  EXPECT_NE(why.find("folder " + m_dir + " must be writable by root only (mode 0777)"), std::string::npos) << why;
}

TEST_F(FolderTrust, ToolsAreRootsAllTheWayAndRunFromTheirDescriptor) {
  fs::create_directories(m_dir + "/libexec");
  tool(m_dir + "/libexec/Fetchwell", "installed-tool");
  tool(m_user + "/Fetchwell", "user-tool");
  ASSERT_EQ(::chown((m_user + "/Fetchwell").c_str(), kUser, kUser), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;  // empty: runs
  };
  const std::string agent_tool = m_dir + "/agent/Fetchwell";
  const std::vector<Case> cases = {
      {"the user's tool", [&] {
         tool(agent_tool, "user-tool");
         ASSERT_EQ(::chown(agent_tool.c_str(), kUser, kUser), 0);
       }, agent_tool + " must belong to root (it belongs to uid 65534)"},
      {"a tool others may write", [&] {
         ASSERT_EQ(::chown(agent_tool.c_str(), 0, 0), 0);
         ::chmod(agent_tool.c_str(), 0757);
       }, agent_tool + " must be writable by root only (mode 0757)"},
      {"a link to the user's tool", [&] {
         fs::remove(agent_tool);
         fs::create_symlink(m_user + "/Fetchwell", agent_tool);
       }, "links to " + m_user + "/Fetchwell, refused: folder " + m_user + " must belong to root"},
      {"the package's link to the installed tool", [&] {
         fs::remove(agent_tool);
         fs::create_symlink(m_dir + "/libexec/Fetchwell", agent_tool);
       }, ""},
  };
  corvane::HeldFolders held;
  std::string why;
  ASSERT_TRUE(held.hold(m_cfg, why)) << why;
  for (const Case& c : cases) {
    c.make();
    why.clear();
    fs::remove(m_dir + "/marker");
    auto r = run(held, "Fetchwell.exe", why);
    if (c.says.empty()) {
      EXPECT_EQ(r.status, pal::RunStatus::exited) << c.name << ": " << why;
      EXPECT_EQ(marker(), "installed-tool\n") << c.name;
    } else {
      EXPECT_EQ(r.status, pal::RunStatus::failed_to_start) << c.name;
      EXPECT_EQ(r.error, EACCES) << c.name;
      EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
      EXPECT_EQ(marker(), "") << c.name << ": the tool ran";
    }
  }
}

// The device tool a link to a shell, the user's script `disable` beside it: a shell given the
// tool's arguments ("disable class=net") reads that script from its working folder, as root.
// Refused twice over: the held folder is checked again at each run (opened to others after
// the start), and a link is taken only to an installed program of the tool's own name.
TEST_F(FolderTrust, AShellInTheToolsPlaceNeverReadsTheUsersScript) {
  const std::string agent = m_dir + "/agent", tool_path = agent + "/Torvane";
  corvane::HeldFolders held;
  std::string why;
  ASSERT_TRUE(held.hold(m_cfg, why)) << why;
  fs::create_symlink("/usr/bin/dash", tool_path);
  const std::string user_marker = m_user + "/marker";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the folder opened to others after the start",
       [&] {
         ::chmod(agent.c_str(), 01777);  // sticky: root's link stays root's
         ASSERT_EQ(as_user([&] {
                     std::ofstream(agent + "/disable") << "echo user-script >> " << user_marker << "\n";
                     return fs::exists(agent + "/disable");
                   }),
                   0);
       },
       tool_path + ": folder " + agent + " must be writable by root only (mode 1777)"},
      {"a link to a shell in a folder of root's", [&] { ::chmod(agent.c_str(), 0700); },
       tool_path + " links to /usr/bin/dash, refused: not an installed Torvane"},
  };
  for (const Case& c : cases) {
    c.make();
    why.clear();
    auto r = run(held, "Torvane.exe disable \"class=net\"", why);
    EXPECT_EQ(r.status, pal::RunStatus::failed_to_start) << c.name;
    EXPECT_EQ(r.error, EACCES) << c.name;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(corvane_test::slurp(user_marker), "") << c.name << ": the user's script ran as root";
  }
}

}  // namespace
