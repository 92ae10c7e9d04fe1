// Running the agent's tools: the program only from the folder, Windows quoting, exit codes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/os/linux/os_linux.h"

namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfl-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::copy_file(ECHO_ARGS_PATH, dir_ + "/Torvane");
    fs::create_directory(dir_ + "/sub");
    fs::copy_file(ECHO_ARGS_PATH, dir_ + "/sub/Inner");
    os_ = pal::make_linux_os({});
    setenv("QFL_PARENT_ONLY", "secret", 1);
  }
  void TearDown() override {
    unsetenv("QFL_PARENT_ONLY");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string output() {
    std::ifstream f(dir_ + "/args.out");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
  std::unique_ptr<pal::Os> os_;
};

TEST_F(ProcessTest, QuotedArgumentsReachTheToolInItsFolder) {
  pal::ProcessResult r =
      os_->run_process(R"(Torvane.exe "two words" plain "say \"hi\"" a\\b "" last)", dir_,
                       pal::kDefaultRunTimeoutMs);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_GT(r.pid, 0);
  std::string out = output();
  EXPECT_NE(out.find("cwd=" + fs::canonical(dir_).string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("arg=two words\narg=plain\narg=say \"hi\"\narg=a\\\\b\narg=\narg=last\n"),
            std::string::npos)
      << out;
  // A clean environment: nothing of the agent's leaks into the tool.
  EXPECT_EQ(out.find("QFL_PARENT_ONLY"), std::string::npos) << out;
  EXPECT_NE(out.find("env=PATH="), std::string::npos) << out;
  EXPECT_NE(out.find("stdin=other"), std::string::npos) << out;
}

TEST_F(ProcessTest, ExitCodesAndSignals) {
  const std::pair<const char*, unsigned> cases[] = {
      {"Torvane exit 0", 0}, {"Torvane.exe exit 3", 3}, {"TORVANE.EXE exit 7", 7},
      {"Torvane exit 255", 255}, {"Torvane signal 9", 128 + SIGKILL},
  };
  for (const auto& [cmd, code] : cases) {
    if (std::string(cmd).rfind("TORVANE", 0) == 0) {
      // Only the suffix folds; the file name is taken as written.
      fs::copy_file(ECHO_ARGS_PATH, dir_ + "/TORVANE", fs::copy_options::overwrite_existing);
    }
    pal::ProcessResult r = os_->run_process(cmd, dir_, pal::kDefaultRunTimeoutMs);
    EXPECT_EQ(r.error, 0) << cmd;
    EXPECT_EQ(r.exit_code, code) << cmd;
  }
}

// What the tool writes comes back with the result, stdout and stderr in the order written,
// never on the caller's own streams; a tool that writes without end neither blocks on a
// full pipe nor fills the caller's memory.
TEST_F(ProcessTest, TheToolsOutputComesBackWithTheResult) {
  pal::ProcessResult r = os_->run_process("Torvane say hello", dir_, pal::kDefaultRunTimeoutMs);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.output, "hello\nerr hello\n");
  r = os_->run_process("Torvane flood", dir_, 10000);
  EXPECT_EQ(r.status, pal::RunStatus::exited);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.output.size(), 64u * 1024);
  EXPECT_EQ(os_->run_process("Torvane exit 0", dir_, pal::kDefaultRunTimeoutMs).output, "");
}

TEST_F(ProcessTest, ProgramsOutsideTheFolderAreRefused) {
  const std::pair<std::string, int> cases[] = {
      {"Missing.exe", ENOENT},
      {"", EINVAL},
      {"   ", EINVAL},
      {"sub/Inner", EACCES},
      {"sub\\Inner", EACCES},
      {"..", EACCES},
      {"../" + fs::path(dir_).filename().string() + "/Torvane", EACCES},
      {"/bin/true", EACCES},
      {"true", ENOENT},  // never looked up on PATH
      {"sub", EACCES},   // a folder is not a program
  };
  for (const auto& [cmd, err] : cases) {
    pal::ProcessResult r = os_->run_process(cmd, dir_, pal::kDefaultRunTimeoutMs);
    EXPECT_EQ(r.error, err) << "[" << cmd << "]";
  }
  EXPECT_FALSE(fs::exists(dir_ + "/args.out"));
  EXPECT_EQ(os_->run_process("Torvane", dir_ + "/no-such-folder", pal::kDefaultRunTimeoutMs).error, ENOENT);
  EXPECT_EQ(os_->run_process("Torvane", "", pal::kDefaultRunTimeoutMs).error, EINVAL);
}

TEST_F(ProcessTest, AFileThatCannotRunIsAStartError) {
  std::ofstream(dir_ + "/Fetchwell") << "not a program\n";
  chmod((dir_ + "/Fetchwell").c_str(), 0755);
  std::ofstream(dir_ + "/Plain") << "x\n";
  chmod((dir_ + "/Plain").c_str(), 0644);
  EXPECT_EQ(os_->run_process("Fetchwell.exe", dir_, pal::kDefaultRunTimeoutMs).error, ENOEXEC);
  EXPECT_EQ(os_->run_process("Plain", dir_, pal::kDefaultRunTimeoutMs).error, EACCES);  // no execute bit
}

}  // namespace
