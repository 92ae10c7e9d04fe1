// The registry file: values survive the process, are shared between processes, are stored
// literally whatever they look like, and a file others could change is refused.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/os/linux/linux_internal.h"
#include "runtime/os/linux/os_linux.h"

namespace {

namespace fs = std::filesystem;

// Drives the registry through the pal::Os calls against a real file in a scratch folder, comparing
// the returned status as well as the value. Most tests write through one instance and read back
// through another, so what they see has to come from the file and not from memory. The refusal
// test first builds a good store, then spoils one property of it and expects an error from each
// operation. Every test starts without a store, and the first successful reg_set creates both
// folder and file.
const char* kKey = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/qfl-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The agent folder is deliberately not created here; the store has to make it, which lets the
    // first test check its mode.
    path_ = root_ + "/agent/registry.db";
  }
  void TearDown() override {
    // root_ stays empty when mkdtemp fails, because the assertion leaves SetUp early while
    // TearDown still runs.
    if (!root_.empty()) fs::remove_all(root_);
  }
  // Each call builds a separate instance on the same path_, which is how the tests stand in for a
  // restart or a second user of the file.
  std::unique_ptr<pal::Os> open_os() {
    pal::LinuxOsConfig cfg;
    cfg.registry_path = path_;
    return pal::make_linux_os(cfg);
  }
  std::string root_;
  std::string path_;
};

TEST_F(RegistryTest, RoundTripAcrossInstances) {
  {
    // The inner scope destroys this instance before the file is examined and reopened.
    auto os = open_os();
    std::string v = "untouched";
    // A lookup that finds nothing must leave the caller's string as it was.
    EXPECT_EQ(os->reg_get(kKey, "snm_gate_me", v), pal::RegStatus::absent);
    EXPECT_EQ(v, "untouched");
    EXPECT_TRUE(os->reg_set(kKey, "snm_gate_me", "AA:BB:CC:DD:EE:01"));
    EXPECT_TRUE(os->reg_set(kKey, "snm_local_me", "first"));
    EXPECT_TRUE(os->reg_set(kKey, "snm_local_me", "second"));  // overwrites
    EXPECT_TRUE(os->reg_set(kKey, "empty", ""));
    EXPECT_TRUE(os->reg_set("SOFTWARE\\Other", "snm_gate_me", "elsewhere"));
  }
  // Created private to the owner: folder 0700, file 0600.
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto os = open_os();
  struct Case {
    std::string key, name;
    bool found;
    std::string value;
  };
  // Keys and names match without regard to case, and a trailing backslash on the key is ignored. A
  // parent key does not see its child's values, and a stored empty string is found, not absent.
  const Case cases[] = {
      {kKey, "snm_gate_me", true, "AA:BB:CC:DD:EE:01"},
      {kKey, "snm_local_me", true, "second"},
      {kKey, "empty", true, ""},
      {"software\\pavonixappsys\\corvaneagent", "SNM_GATE_ME", true, "AA:BB:CC:DD:EE:01"},
      {std::string(kKey) + "\\", "snm_gate_me", true, "AA:BB:CC:DD:EE:01"},
      {"SOFTWARE\\Other", "snm_gate_me", true, "elsewhere"},
      {"SOFTWARE\\PavonixAppSys", "snm_gate_me", false, ""},
      {kKey, "snm_findnc", false, ""},
  };
  for (const Case& c : cases) {
    std::string v;
    EXPECT_EQ(os->reg_get(c.key, c.name, v), c.found ? pal::RegStatus::found : pal::RegStatus::absent)
        << c.key << " " << c.name;
    EXPECT_EQ(v, c.value) << c.key << " " << c.name;
  }
  std::vector<std::string> names;
  EXPECT_EQ(os->reg_list(kKey, names), pal::RegStatus::found);
  // Names come back in the order they were first set: overwriting snm_local_me keeps it second,
  // and "empty" is last although it sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"snm_gate_me", "snm_local_me", "empty"}));
  EXPECT_EQ(os->reg_delete(kKey, "SNM_LOCAL_ME"), pal::RegStatus::found);
  EXPECT_EQ(os->reg_delete(kKey, "snm_local_me"), pal::RegStatus::absent);  // already gone
  std::string v;
  EXPECT_EQ(os->reg_get(kKey, "snm_local_me", v), pal::RegStatus::absent);
  EXPECT_EQ(os->reg_list(kKey, names), pal::RegStatus::found);
  // The same vector is passed again, so this also shows that reg_list replaces old contents
  // instead of appending.
  EXPECT_EQ(names, (std::vector<std::string>{"snm_gate_me", "empty"}));
}

TEST_F(RegistryTest, ValueWrittenByOneProcessIsDeletedByAnother) {
  auto os = open_os();
  ASSERT_TRUE(os->reg_set(kKey, "snm_findnc", "1"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The registry tool's side: a connection of its own.
    auto other = open_os();
    std::string v;
    bool ok = other->reg_get(kKey, "snm_findnc", v) == pal::RegStatus::found && v == "1" &&
              other->reg_delete(kKey, "snm_findnc") == pal::RegStatus::found &&
              other->reg_set(kKey, "from_child", "yes");
    // The child reports through its exit code because a failed expectation here would not reach
    // the parent. _exit also skips TearDown, which would delete the folder the parent still uses.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting first guarantees that the child's changes are complete before the parent reads through
  // the instance it opened before the fork.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string v;
  EXPECT_EQ(os->reg_get(kKey, "snm_findnc", v), pal::RegStatus::absent);
  EXPECT_EQ(os->reg_get(kKey, "from_child", v), pal::RegStatus::found);
  EXPECT_EQ(v, "yes");
}

TEST_F(RegistryTest, FilesOthersCouldChangeAreRefused) {
  struct Case {
    const char* what;
    mode_t dir_mode;
    mode_t file_mode;
    bool other_owner;
  };
  // Each case departs from the accepted 0700 folder and 0600 file owned by the caller in one
  // respect only, so a refusal can be pinned on it.
  const Case cases[] = {
      {"world-writable file", 0700, 0666, false},
      {"group-writable file", 0700, 0620, false},
      {"group-writable folder", 0770, 0600, false},
      {"file of another user", 0700, 0600, true},
  };
  for (const Case& c : cases) {
    // The previous case's spoiled folder must go, or the reg_set below would be refused as well.
    fs::remove_all(root_ + "/agent");
    {
      auto os = open_os();
      ASSERT_TRUE(os->reg_set(kKey, "snm_gate_me", "stored")) << c.what;
    }
    if (c.other_owner) {
      if (geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(chown(path_.c_str(), 4242, 4242), 0);
    }
    ASSERT_EQ(chmod(path_.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(fs::path(path_).parent_path().c_str(), c.dir_mode), 0);
    auto os = open_os();
    std::string v;
    std::vector<std::string> names;
    // A refused file is an error of the store, never a value that is not there.
    EXPECT_EQ(os->reg_get(kKey, "snm_gate_me", v), pal::RegStatus::error) << c.what;
    EXPECT_FALSE(os->reg_set(kKey, "snm_gate_me", "changed")) << c.what;
    EXPECT_EQ(os->reg_delete(kKey, "snm_gate_me"), pal::RegStatus::error) << c.what;
    EXPECT_EQ(os->reg_list(kKey, names), pal::RegStatus::error) << c.what;
    // The Registry class is used directly because last_error tells a refusal apart from other
    // store errors.
    pal::linux_os::Registry reg(path_);
    EXPECT_EQ(reg.get(kKey, "snm_gate_me", v), pal::RegStatus::error);
    EXPECT_NE(reg.last_error().find("refused"), std::string::npos) << reg.last_error();
  }
  // A file that is no database: the store fails, it does not answer "absent".
  {
    fs::remove_all(root_ + "/agent");
    fs::create_directory(root_ + "/agent");
    chmod((root_ + "/agent").c_str(), 0700);
    {
      std::ofstream junk(path_, std::ios::binary);
      junk << std::string(4096, 'x');
    }
    // With accepted modes on folder and file, only the content is left to cause the error.
    chmod(path_.c_str(), 0600);
    auto os = open_os();
    std::string v;
    std::vector<std::string> names;
    EXPECT_EQ(os->reg_get(kKey, "snm_findnc", v), pal::RegStatus::error);
    EXPECT_EQ(os->reg_delete(kKey, "snm_findnc"), pal::RegStatus::error);
    EXPECT_EQ(os->reg_list(kKey, names), pal::RegStatus::error);
    EXPECT_FALSE(os->reg_set(kKey, "snm_findnc", "1"));
  }
  // A symbolic link in place of the file is not followed.
  fs::remove_all(root_ + "/agent");
  fs::create_directory(root_ + "/agent");
  chmod((root_ + "/agent").c_str(), 0700);
  // The link's target does not exist, so following the link would create elsewhere.db, which the
  // last check would notice.
  fs::create_symlink(root_ + "/elsewhere.db", path_);
  EXPECT_FALSE(open_os()->reg_set(kKey, "x", "y"));
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere.db"));
}

// A store opened to look (status, corvane-reg get): no store yet is one without values, and
// none is made; one that is there reads as it is, a refused one fails; nothing is written,
// and no -wal or -shm file is left beside a store that had none.
TEST_F(RegistryTest, ReadOnlyStoreMakesNothingAndWritesNothing) {
  auto looker = [this] {
    pal::LinuxOsConfig cfg;
    cfg.registry_path = path_;
    cfg.registry_read_only = true;
    return pal::make_linux_os(cfg);
  };
  std::string v;
  std::vector<std::string> names;
  for (const char* what : {"no folder", "no file", "empty file"}) {
    fs::remove_all(root_ + "/agent");
    if (std::string(what) != "no folder") {
      fs::create_directory(root_ + "/agent");
      chmod((root_ + "/agent").c_str(), 0700);
    }
    if (std::string(what) == "empty file") {
      std::ofstream(path_).flush();
      chmod(path_.c_str(), 0600);
    }
    const bool had_file = fs::exists(path_);
    auto os = looker();
    EXPECT_EQ(os->reg_get(kKey, "snm_findnc", v), pal::RegStatus::absent) << what;
    EXPECT_EQ(os->reg_list(kKey, names), pal::RegStatus::absent) << what;
    EXPECT_FALSE(os->reg_set(kKey, "snm_findnc", "1")) << what;
    EXPECT_EQ(os->reg_delete(kKey, "snm_findnc"), pal::RegStatus::error) << what;
    EXPECT_EQ(fs::exists(path_), had_file) << what;
    EXPECT_FALSE(fs::exists(path_ + "-wal") || fs::exists(path_ + "-shm")) << what;
  }
  fs::remove_all(root_ + "/agent");
  ASSERT_TRUE(open_os()->reg_set(kKey, "snm_findnc", "2026-01-01 00:00:00"));
  ASSERT_FALSE(fs::exists(path_ + "-wal"));  // the writer is gone: the file is the whole store
  {
    auto os = looker();
    EXPECT_EQ(os->reg_get(kKey, "snm_findnc", v), pal::RegStatus::found);
    EXPECT_EQ(v, "2026-01-01 00:00:00");
    EXPECT_EQ(os->reg_list(kKey, names), pal::RegStatus::found);
    EXPECT_FALSE(os->reg_set(kKey, "snm_findnc", "changed"));
  }
  EXPECT_FALSE(fs::exists(path_ + "-wal") || fs::exists(path_ + "-shm"));
  // While a writer holds the store, the looker sees what it committed.
  {
    auto writer = open_os();
    ASSERT_TRUE(writer->reg_set(kKey, "snm_gate_me", "AA:BB:CC:DD:EE:01"));
    auto os = looker();
    EXPECT_EQ(os->reg_get(kKey, "snm_gate_me", v), pal::RegStatus::found);
    EXPECT_EQ(v, "AA:BB:CC:DD:EE:01");
  }
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(looker()->reg_get(kKey, "snm_findnc", v), pal::RegStatus::error);
}

TEST_F(RegistryTest, SqlLookingTextIsStoredLiterally) {
  auto os = open_os();
  // The last text needs its explicit length of 10 (3 + 1 + 6 bytes); without it the string would
  // end at the NUL.
  const std::string texts[] = {
      "'; DROP TABLE reg; --",
      "\" OR 1=1 --",
      "a%b_c*",
      "line1\nline2\ttab",
      "Grüße \xE6\x97\xA5\xE6\x9C\xAC",
      "?1 ?2 :name @x $y",
      std::string("nul\0inside", 10),
  };
  for (const std::string& t : texts) {
    ASSERT_TRUE(os->reg_set(kKey, t, t)) << t;
    // Together with the line above, each text serves as name, value and key.
    ASSERT_TRUE(os->reg_set(t, "name", t)) << t;
  }
  auto again = open_os();
  for (const std::string& t : texts) {
    std::string v;
    EXPECT_EQ(again->reg_get(kKey, t, v), pal::RegStatus::found) << t;
    EXPECT_EQ(v, t);
    v.clear();
    EXPECT_EQ(again->reg_get(t, "name", v), pal::RegStatus::found) << t;
    EXPECT_EQ(v, t);
  }
  // A pattern-like name matches only itself.
  std::string v;
  // As an SQL LIKE pattern, a_b_c* would match the stored a%b_c*, since an underscore stands for
  // any one character.
  EXPECT_EQ(again->reg_get(kKey, "a_b_c*", v), pal::RegStatus::absent);
  std::vector<std::string> names;
  EXPECT_EQ(again->reg_list(kKey, names), pal::RegStatus::found);
  // One name per text: the values stored under the texts as keys do not show up in kKey's list.
  EXPECT_EQ(names.size(), std::size(texts));
}

}  // namespace
