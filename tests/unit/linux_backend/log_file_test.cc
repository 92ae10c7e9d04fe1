// The one rotation under the runtime's log, the agent's log and its alarm log: past the limit
// the file becomes "<path>.1" and a fresh one follows; a line is never lost to a rotation that
// cannot be done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "runtime/os/log_file.h"
#include "tests/failing_calls.h"
#include "tests/unit/linux_backend/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using corvane_test::slurp;

class LogFileTest : public corvane_test::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    m_path = m_dir + "/agent.log";
  }
  std::string m_path;
};

TEST_F(LogFileTest, PastItsLimitTheFileMovesAsideAndAnOlderOneGoes) {
  pal::fs::LogFile f;
  ASSERT_TRUE(f.open(m_path, 0640, 10));
  for (const char* l : {"one\n", "two\n", "three\n", "four\n", "five\n"}) ASSERT_TRUE(f.append(l));
  EXPECT_EQ(slurp(m_path), "four\nfive\n");
  EXPECT_EQ(slurp(m_path + ".1"), "three\n");
  struct stat st {};
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0137, 0u) << "the fresh file's mode is the one asked for";
  // A file opened again counts what it holds already; a line longer than the limit is one
  // file of its own, never an empty one left behind.
  pal::fs::LogFile again;
  ASSERT_TRUE(again.open(m_path, 0640, 10));
  ASSERT_TRUE(again.append("a long line\n"));
  EXPECT_EQ(slurp(m_path), "a long line\n");
  EXPECT_EQ(slurp(m_path + ".1"), "four\nfive\n");
}

// A rename that fails leaves the file growing; a fresh file that cannot be made leaves the
// renamed one taking the lines. Either way the next rotation that can be done is done.
TEST_F(LogFileTest, ARotationThatCannotBeDoneLosesNoLine) {
  const struct {
    const char* step;
    std::vector<corvane_test::FailingCall> calls;
    const char* file;
    const char* older;
  } cases[] = {
      {"rename", corvane_test::rename_calls(), "first line\nsecond line\n", ""},
      {"fresh file", {{SYS_openat}, {SYS_open}}, "", "first line\nsecond line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove(m_path);
    fs::remove(m_path + ".1");
    pal::fs::LogFile f;
    ASSERT_TRUE(f.open(m_path, 0600, 12));
    ASSERT_TRUE(f.append("first line\n"));
    bool written = false;
    CORVANE_SKIP_WITHOUT_FILTER(
        corvane_test::run_with_failing_calls(c.calls, EACCES, [&] { written = f.append("second line\n"); }));
    EXPECT_TRUE(written);
    EXPECT_EQ(slurp(m_path), c.file);
    EXPECT_EQ(slurp(m_path + ".1"), c.older);
    ASSERT_TRUE(f.append("third line\n"));
    EXPECT_EQ(slurp(m_path), "third line\n");
    EXPECT_EQ(slurp(m_path + ".1"), "first line\nsecond line\n");
  }
}

}  // namespace
