// The faults wrap the real Linux backend as they wrap the simulated machine: the utility
// library's archive over this machine's disk, its rewrite refused on demand, and tool runs
// failed by their command line while the others really run.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/HArchive.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/sim/fault_os.h"

namespace {

namespace fs = std::filesystem;

class FaultOsOverLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ps-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The process's Os, where the archive finds the seam; one for the process, as in the
    // agent. The tests name their files by whole paths.
    static pal::sim::FaultOs* faults = [] {
      auto* f = new pal::sim::FaultOs(pal::make_linux_os(pal::LinuxOsConfig{}));
      pal::install_os(f);
      return f;
    }();
    faults_ = faults;
    faults_->clear_all();
    ASSERT_EQ(&pal::os(), static_cast<pal::Os*>(faults_));
  }
  void TearDown() override {
    faults_->clear_all();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string dir_;
  pal::sim::FaultOs* faults_ = nullptr;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FaultOsOverLinux, TheArchiveOnTheRealDiskKeepsItsFileWhenARewriteIsRefused) {
  HArchiveFile f;
  ASSERT_EQ(f.set_name(HString(dir_ + "/queue")), 0);
  auto rewrite = [&f](int value) {
    if (f.prepare_write() != 0) return -100;
    f.write_basic(value);
    return f.commit_write();
  };
  faults_->fail_after("replace_file", 1, ENOSPC);
  ASSERT_EQ(rewrite(1), 0);  // the good one, on the disk
  const std::string written = slurp(f.path());
  ASSERT_FALSE(written.empty());
  EXPECT_NE(rewrite(2), 0);
  EXPECT_NE(f.last_error().find(std::strerror(ENOSPC)), std::string::npos) << f.last_error();
  EXPECT_EQ(slurp(f.path()), written);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  faults_->clear_all();
  ASSERT_EQ(rewrite(3), 0);
  EXPECT_NE(slurp(f.path()), written);
}

TEST_F(FaultOsOverLinux, ToolRunsFailByTheirCommandLineAndTheOthersReallyRun) {
  const std::string tool = dir_ + "/Torvane";
  std::ofstream(tool) << "#!/bin/sh\necho \"$1\" >> runs.txt\nexit 4\n";
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  auto disable = [](const pal::sim::OsCall& c) {
    return c.args.at(0).find(" disable") != std::string::npos;
  };
  faults_->add({.call = "run_process", .when = disable, .error = EACCES});
  const pal::ProcessResult refused = pal::os().run_process("Torvane disable", dir_, 10000);
  EXPECT_EQ(refused.status, pal::RunStatus::failed_to_start);
  EXPECT_EQ(refused.error, EACCES);
  const pal::ProcessResult ran = pal::os().run_process("Torvane show", dir_, 10000);
  ASSERT_EQ(ran.status, pal::RunStatus::exited) << ran.error;
  EXPECT_EQ(ran.exit_code, 4u);
  EXPECT_EQ(slurp(dir_ + "/runs.txt"), "show\n");  // the refused run never started
  EXPECT_EQ(faults_->failures("run_process"), 1);
}

}  // namespace
