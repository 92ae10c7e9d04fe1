// A tool that does not end in time is killed with everything it started, and the run is
// reported as timed out, never as a finished run.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/os/linux/os_linux.h"

namespace {

namespace fs = std::filesystem;

class ProcessDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ps-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    os_ = pal::make_linux_os({});
    // Orphans of the tools come to us, so that we can tell how they ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void tool(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  int read_pid(const std::string& file) {
    // The script writes it before it waits; give it a moment after the run began.
    for (int i = 0; i < 200; ++i) {
      std::ifstream f(dir_ + "/" + file);
      int pid = 0;
      if (f >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  std::string dir_;
  std::unique_ptr<pal::Os> os_;
};

TEST_F(ProcessDeadlineTest, ToolPastItsDeadlineIsKilledWithItsChildren) {
  // The background child stands for a downloader the tool started and left running.
  // The deadline leaves a loaded machine time to start the shell and its child.
  tool("Torvane", "sleep 60 &\necho $! > child.pid\nsleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  pal::ProcessResult r = os_->run_process("Torvane.exe disable \"class=net\"", dir_, 2000);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, pal::RunStatus::timed_out);
  EXPECT_EQ(r.error, ETIMEDOUT);
  EXPECT_GT(r.pid, 0);
  EXPECT_LT(took, std::chrono::seconds(30)) << "the run waited for the tool";
  // The tool itself is reaped: no zombie left behind.
  EXPECT_EQ(waitpid(r.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const int child = read_pid("child.pid");
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got < 0) {
    // The shell reaped it itself before it was killed too: then it is gone for good.
    ASSERT_EQ(errno, ECHILD);
    EXPECT_NE(kill(child, 0), 0) << "the tool's child outlived the deadline";
    return;
  }
  ASSERT_EQ(got, child) << "the tool's child outlived the deadline";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(ProcessDeadlineTest, RunsWithinTheDeadlineReportHowTheyEnded) {
  tool("Quick", "exit 33\n");
  tool("Killed", "kill -TERM $$\n");
  struct Case {
    const char* cmd;
    pal::RunStatus status;
    int error;
    unsigned exit_code;
  } cases[] = {
      {"Quick.exe", pal::RunStatus::exited, 0, 33},
      {"Killed", pal::RunStatus::exited, 0, 128 + SIGTERM},
      {"Missing.exe", pal::RunStatus::failed_to_start, ENOENT, 0},
      {"../Quick", pal::RunStatus::failed_to_start, EACCES, 0},
  };
  for (const Case& c : cases) {
    pal::ProcessResult r = os_->run_process(c.cmd, dir_, 20000);
    EXPECT_EQ(r.status, c.status) << c.cmd;
    EXPECT_EQ(r.error, c.error) << c.cmd;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.cmd;
  }
}

}  // namespace
