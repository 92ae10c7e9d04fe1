// The ground floor's file calls: the one atomic write under every file the runtime, the agent
// and its tools replace (the new content whole or the old one, every step's failure said,
// nothing left behind), and the reads, removals and listings every backend's Os answers with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <string>

#include "runtime/os/portable_fs.h"
#include "tests/failing_calls.h"
#include "tests/unit/linux_backend/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using corvane_test::slurp;

class FloorFiles : public corvane_test::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    m_path = m_dir + "/state";
    std::ofstream(m_path) << "old";
  }
  // The folder's names other than the file's own.
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_dir))
      if (e.path().filename() != "state") out.push_back(e.path().filename().string());
    return out;
  }
  pal::fs::Replaced write(const std::string& text, const std::string& suffix = {}) {
    return pal::fs::atomic_replace(m_path, {{text.data(), 2}, {text.data() + 2, text.size() - 2}}, suffix);
  }
  std::string m_path;
};

TEST_F(FloorFiles, AReplaceWritesTheFileWholeWithItsOwnerOnlyAndLeavesNothingBeside) {
  for (const char* suffix : {"", ".new"}) {
    SCOPED_TRACE(suffix);
    const pal::fs::Replaced r = write(std::string("new ") + suffix, suffix);
    ASSERT_TRUE(r) << r.why();
    EXPECT_EQ(slurp(m_path), std::string("new ") + suffix);
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(others().empty());
  }
}

// A fixed temporary name left by a run that died is removed, and never followed: a link
// there does not send the new content to its target.
TEST_F(FloorFiles, AReplacesFixedTemporaryNameInTheWayIsRemovedNotFollowed) {
  const std::string target = m_dir + "/elsewhere";
  std::ofstream(target) << "theirs";
  ASSERT_EQ(::symlink(target.c_str(), (m_path + ".new").c_str()), 0);
  ASSERT_TRUE(write("new text", ".new"));
  EXPECT_EQ(slurp(m_path), "new text");
  EXPECT_EQ(slurp(target), "theirs");
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_path + ".new")));
}

// Each step that fails keeps the old content (but the folder's sync, which comes after the
// rename), leaves no temporary file, and says which file and why.
TEST_F(FloorFiles, EveryFailingStepOfAReplaceIsSaidAndKeepsTheOldFile) {
  using corvane_test::FailingCall;
  struct Case {
    const char* step;
    std::vector<FailingCall> calls;
    int err;
    int code;
    const char* file;  // beside m_dir
    const char* said;
    const char* content;
  };
  const Case cases[] = {
      {"create", {{SYS_openat}}, EACCES, pal::kReplaceCannotCreate, "", "cannot create ", "old"},
      {"write", {{SYS_write}, {SYS_writev}}, ENOSPC, pal::kReplaceCannotWrite, "/state", "cannot write ", "old"},
      {"sync", {{SYS_fsync}, {SYS_fdatasync}}, EIO, pal::kReplaceCannotWrite, "/state", "cannot write ", "old"},
      {"rename", corvane_test::rename_calls(), EXDEV, pal::kReplaceCannotWrite, "/state", "cannot write ", "old"},
      {"folder", {{SYS_openat, 2, O_DIRECTORY}}, EACCES, pal::kReplaceCannotWrite, "", "cannot sync the folder ", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::ofstream(m_path) << "old";
    pal::fs::Replaced r;
    CORVANE_SKIP_WITHOUT_FILTER(corvane_test::run_with_failing_calls(c.calls, c.err, [&] { r = write("new"); }));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.err);
    if (c.code == pal::kReplaceCannotCreate)
      EXPECT_EQ(r.file.rfind(m_path + ".tmp", 0), 0u) << r.file;
    else
      EXPECT_EQ(r.file, m_dir + c.file);
    EXPECT_EQ(r.why(), c.said + r.file + ": " + std::strerror(c.err));
    EXPECT_EQ(slurp(m_path), c.content);
    EXPECT_TRUE(others().empty()) << others().front();
  }
}

// What the backends answer read_file, remove_file and list_folder with.
TEST_F(FloorFiles, ReadsRemovalsAndListingsSayWhatStoodInTheirWay) {
  ASSERT_EQ(::mkdir((m_dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(m_path.c_str(), (m_dir + "/link").c_str()), 0);
  const struct {
    const char* name;
    std::size_t max;
    int err;
    const char* content;
  } reads[] = {{"/state", 3, 0, "old"},     {"/state", 2, EFBIG, ""}, {"/missing", 9, ENOENT, ""},
               {"/sub", 9, EINVAL, ""},     {"/link", 9, 0, "old"}};
  for (const auto& r : reads) {
    std::string out = "stale";
    EXPECT_EQ(pal::fs::read_file(m_dir + r.name, r.max, out), r.err) << r.name << " " << r.max;
    EXPECT_EQ(out, r.content) << r.name << " " << r.max;
  }
  std::vector<pal::FolderEntry> names;
  ASSERT_EQ(pal::fs::list_folder(m_dir, names), 0);
  std::map<std::string, bool> regular;
  for (const auto& e : names) regular[e.name] = e.regular;
  EXPECT_EQ(regular, (std::map<std::string, bool>{{"link", false}, {"state", true}, {"sub", false}}));
  EXPECT_EQ(pal::fs::list_folder(m_dir + "/missing", names), ENOENT);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(pal::fs::remove_file(m_dir + "/link"), 0);
  EXPECT_EQ(slurp(m_path), "old") << "the link went, not its target";
  EXPECT_EQ(pal::fs::remove_file(m_dir + "/link"), ENOENT);
}

TEST(FolderOf, IsWhatStandsBeforeTheLastSlash) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {{"/var/lib/corvane-agent/state.json", "/var/lib/corvane-agent"},
               {"/state.json", "/"},
               {"state.json", "."},
               {"data/state.json", "data"},
               {"/var/log/", "/var/log"}};
  for (const auto& c : cases) EXPECT_EQ(pal::fs::folder_of(c.path), c.folder) << c.path;
}

// The files root leaves itself (Torvane's record, the check-in note, the test request) are
// acted on only when nobody else could have written them.
using OwnedFiles = corvane_test::TempFolder;

TEST_F(OwnedFiles, OnlyARegularFileOfItsOwnerThatNobodyElseMayWriteIsRead) {
  using O = pal::fs::OwnedFile;
  const unsigned me = ::geteuid();
  auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = m_dir + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  };
  const std::string ok = file("ok", "said", 0600);
  const std::string link = m_dir + "/link";
  ASSERT_EQ(::symlink(ok.c_str(), link.c_str()), 0);
  const std::string fifo = m_dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    unsigned owner;
    std::size_t max;
    O::Outcome outcome;
    std::string fault;  // untrusted's words; for a failed call its errno's
  } cases[] = {
      {ok, me, 4, O::read, ""},
      {m_dir + "/none", me, 4, O::absent, ""},
      {link, me, 4, O::cannot_open, std::strerror(ELOOP)},
      {fifo, me, 4, O::untrusted, "not a regular file"},
      {m_dir, me, 4, O::untrusted, "not a regular file"},
      {ok, me + 1, 4, O::untrusted, "not uid " + std::to_string(me + 1) + "'s (uid " + std::to_string(me) + ")"},
      {file("group", "said", 0620), me, 4, O::untrusted, "others may write it"},
      {file("others", "said", 0602), me, 4, O::untrusted, "others may write it"},
      {ok, me, 3, O::untrusted, "larger than 3 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " for uid " + std::to_string(c.owner));
    const O f = pal::fs::read_owned_file(c.path, c.owner, c.max);
    EXPECT_EQ(f.outcome, c.outcome);
    EXPECT_EQ(f.outcome == O::untrusted ? f.fault : f.error ? std::strerror(f.error) : "", c.fault);
    EXPECT_EQ(f.text, c.outcome == O::read ? "said" : "");
  }
  if (me != 0) return;
  // As root: a file another user owns is theirs, not root's.
  ASSERT_EQ(::chown(ok.c_str(), 65534, 0), 0);
  EXPECT_EQ(pal::fs::read_owned_file(ok, 0, 4).fault, "not root's (uid 65534)");
}

}  // namespace
