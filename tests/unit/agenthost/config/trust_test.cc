// What the host checks before it trusts a file it opens, and each step of taking a
// configuration.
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
#include <functional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/config/folders.h"
#include "runtime/agenthost/config/take.h"
#include "runtime/agenthost/config/trust.h"
#include "tests/unit/root_tests.h"

namespace {

// Builds one policy entry for function 32768. The tests vary only its id, its types and the policy
// text.
std::string entry(const char* id, const char* types, const char* text) {
  return std::string("[[policy]]\nid = \"") + id + "\"\nfunctions = [32768]\ntypes = [" + types +
         "]\nsettings = { 32768 = \"" + text + "\" }\n";
}

// Files and folders made here belong to root: only root can show the owner checks.
struct TrustTest : ::testing::Test {
  // mkdtemp writes the real name over the X's in place, so this must be a writable array.
  char dir[64] = "/tmp/corvane-trust-XXXXXX";
  void SetUp() override {
    CORVANE_NEED_ROOT("the files must belong to root to be trusted");
    ASSERT_NE(::mkdtemp(dir), nullptr);
  }
  void TearDown() override {
    // TearDown runs even when SetUp ended early. A name that still has its X's was never made into
    // a folder, so nothing is removed then.
    if (dir[0] && std::string(dir).find("XXXXXX") == std::string::npos) std::filesystem::remove_all(dir);
  }
  // Makes missing parent folders, writes a one-line file and returns its full path. The mode is
  // set by chmod after writing because the umask would cut down a mode given at creation: 0666
  // under a umask of 022 would become 0644.
  std::string file(const std::string& rel, mode_t mode, uid_t owner = 0) {
    const std::string p = std::string(dir) + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "text\n";
    ::chmod(p.c_str(), mode);
    // A failure here is recorded but does not stop the test, since the function has to return the
    // path.
    if (::chown(p.c_str(), owner, 0) != 0) ADD_FAILURE() << "chown " << p;
    return p;
  }
};

TEST_F(TrustTest, EveryPartOfThePathIsCheckedOnWhatIsOpened) {
  CORVANE_NEED_OTHER_USERS("gives files to another user");
  std::string why, text;
  EXPECT_TRUE(corvane::read_trusted(file("ok/agent.toml", 0600), text, why)) << why;
  EXPECT_EQ(text, "text\n");

  // says is the part of the refusal that shows the path failed for the intended reason and not for
  // some other one.
  struct Bad {
    std::string path;
    std::string says;
  };
  const std::string d = dir;
  // Each entry has one fault and is otherwise acceptable. The file under gw is itself fine; its
  // folder two levels up is opened to the group only after the list is built. The path with ".."
  // leads back to the file accepted above and is still refused.
  std::vector<Bad> bad = {
      {file("w/agent.toml", 0666), "writable by root only (mode 0666)"},
      {file("g/agent.toml", 0620), "writable by root only (mode 0620)"},
      {file("u/agent.toml", 0600, 4242), "must belong to root (it belongs to uid 4242)"},
      {file("gw/sub/lib.so", 0700), "folder " + d + "/gw must be writable by root only"},
      {d + "/missing.toml", "No such file"},
      {d + "/ok", "is not a regular file"},
      {d + "/ok/../ok/agent.toml", "\"..\""},
  };
  ::chmod((d + "/gw").c_str(), 0775);
  // A link is not followed, even to a trusted file.
  ASSERT_EQ(::symlink((d + "/ok/agent.toml").c_str(), (d + "/link.toml").c_str()), 0);
  bad.push_back({d + "/link.toml", "symbolic link"});
  ASSERT_EQ(::symlink((d + "/ok").c_str(), (d + "/linked").c_str()), 0);
  // Here the link stands in the middle of the path, not at its end, and the file behind it is
  // again the accepted one.
  bad.push_back({d + "/linked/agent.toml", "symbolic link"});
  for (const Bad& b : bad) {
    int fd = corvane::open_trusted(b.path, why);
    EXPECT_LT(fd, 0) << b.path;
    // The caller owns the descriptor, so one that was handed out wrongly is closed before the next
    // path is tried.
    if (fd >= 0) ::close(fd);
    EXPECT_NE(why.find(b.says), std::string::npos) << b.path << ": " << why;
  }
  // A sticky folder that anyone may write (as /tmp) keeps root's entries root's.
  file("sticky/agent.toml", 0600);
  ::chmod((d + "/sticky").c_str(), 01777);
  // Mode 01777 gives more write access than the 0775 refused above; the sticky bit makes the
  // difference, since it stops other users from renaming or removing root's entries.
  int fd = corvane::open_trusted(d + "/sticky/agent.toml", why);
  EXPECT_GE(fd, 0) << why;
  if (fd >= 0) ::close(fd);
}

// Start, reload, check and status all take a configuration through take_config: each fault
// lands in its own field, and the steps after a fault that leaves the file readable still
// run, so that each caller can tell them in its own order.
TEST_F(TrustTest, EachStepOfTakingAConfigurationKeepsItsOwnOutcome) {
  const std::string d = dir;
  for (const char* sub : {"x", "x/arc_file", "x/log", "x/win", "x/win/KeshAgentPublicSysParkAll", "open"})
    std::filesystem::create_directories(d + "/" + sub);
  ::chmod((d + "/open").c_str(), 0777);
  // Both plug-ins are plain text files. That is enough because these cases only look at whether
  // the file is accepted and held open.
  const std::string lib = file("lib/plugin.so", 0644), other = file("lib/other.so", 0644);
  // Only the data folder varies; the other paths always point at the folders made above.
  auto folders = [&](const std::string& data) {
    return "[folders]\nexe_dir = \"" + d + "/x\"\nwindows_dir = \"" + d + "/x/win\"\nlog_dir = \"" + d +
           "/x/log\"\ndata_dir = \"" + data + "\"\nregistry_path = \"" + d + "/x/registry.db\"\n";
  };
  const std::string good_policy = entry("p", "3", "net=internet,block=no,audit=yes_try,pop=once");
  // Lacks the pop part that the good text has, which is enough to have it rejected.
  const std::string bad_policy = entry("p", "3", "net=internet,block=card,audit=no");
  struct Case {
    std::string name, text;
    mode_t mode;
    corvane::TakeOptions how;
    // A case can expect a fault in one field and none in the others, which catches an error that
    // lands in the wrong place.
    std::string read, parse, plugin, folders;  // the fault each field should show, "" none
    bool policy_ok;
  };
  auto opts = [](std::string plugin, bool trusted, bool folders) {
    corvane::TakeOptions o;
    o.plugin = std::move(plugin);
    o.trusted = trusted;
    o.check_folders = folders;
    return o;
  };
  // This key belongs to the top level of the TOML file, so it must come before any [folders] or
  // [[policy]] header; after one it would be read as part of that table.
  const std::string named = "plugin = \"" + lib + "\"\n";
  // policy_ok is true even where the file cannot be read or parsed, so an ok verdict alone does
  // not show that a policy was judged. The case without a plug-in has a bad policy to prove that
  // judging goes on after the plug-in fault.
  const std::vector<Case> cases = {
      {"all well", named + folders(d + "/x") + good_policy, 0600, opts("", true, true), "", "", "", "", true},
      {"file others may write", named, 0666, opts("", true, false), "writable by root only", "", "", "", true},
      {"the same, read as anyone's", named + good_policy, 0666, opts("", false, false), "", "", "", "", true},
      {"not TOML", "plugin = [", 0600, opts("", true, false), "", "agent.toml:1:", "", "", true},
      {"no plug-in, policy still judged", folders(d + "/x") + bad_policy, 0600, opts("", true, true), "", "",
       "no plug-in given", "", false},
      {"missing plug-in", "plugin = \"" + d + "/lib/none.so\"\n", 0600, opts("", true, false), "", "",
       "plug-in refused: ", "", true},
      {"--plugin wins over the file's", "plugin = \"" + d + "/lib/none.so\"\n", 0600, opts(other, true, false), "",
       "", "", "", true},
      {"open folder, checked", named + folders(d + "/open"), 0600, opts("", true, true), "", "", "",
       "folder refused: ", true},
      {"open folder, not asked", named + folders(d + "/open"), 0600, opts("", true, false), "", "", "", "", true},
  };
  // An empty want demands an empty field; otherwise the wanted text may stand anywhere in the
  // message.
  auto shows = [](const std::string& got, const std::string& want) {
    return want.empty() ? got.empty() : got.find(want) != std::string::npos;
  };
  for (const Case& c : cases) {
    const std::string path = d + "/agent.toml";
    std::filesystem::remove(path);
    std::ofstream(path) << c.text;
    ::chmod(path.c_str(), c.mode);
    const corvane::TakenConfig t = corvane::take_config(path, c.how);
    EXPECT_TRUE(shows(t.read_error, c.read)) << c.name << ": " << t.read_error;
    EXPECT_TRUE(shows(t.parse_error, c.parse)) << c.name << ": " << t.parse_error;
    EXPECT_TRUE(shows(t.plugin_error, c.plugin)) << c.name << ": " << t.plugin_error;
    EXPECT_TRUE(shows(t.folders_error, c.folders)) << c.name << ": " << t.folders_error;
    EXPECT_EQ(t.verdict.ok, c.policy_ok) << c.name << ": " << t.verdict.error;
    // plugin_error alone cannot tell whether a plug-in is held: it is also empty when the file was
    // unreadable or not TOML, so file_ok is needed as well.
    EXPECT_EQ(t.plugin_fd() >= 0, t.file_ok() && t.plugin_error.empty()) << c.name;
    if (!c.how.plugin.empty()) {
      // The path given in the options replaces the one from the file in the configuration itself.
      EXPECT_EQ(t.cfg.plugin_path, c.how.plugin) << c.name;
    }
  }
}

// check, status and a reload judge the folders as a start holds them, making none: for each
// layout the walk that makes nothing says what the start's hold says, word for word.
TEST_F(TrustTest, TheFoldersAreJudgedAsAStartHoldsThemMakingNone) {
  // A folder below dir, so that each case can wipe the whole tree and build it anew.
  const std::string t = std::string(dir) + "/t";
  // Only the last folder gets the mode; parents made on the way keep the default one. The chmod
  // makes the mode exact whatever the umask.
  auto mkdir = [](const std::string& p, mode_t mode) {
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), mode);
  };
  auto all_there = [&] {
    for (const char* sub : {"/x", "/x/arc_file", "/x/log", "/x/win", "/x/win/KeshAgentPublicSysParkAll", "/log"})
      mkdir(t + sub, 0700);
  };
  struct Case {
    const char* name;
    std::string data;  // the data folder
    // Runs inside the loop, after the tree was wiped. Work done while the list is being built
    // would be lost by the first case.
    std::function<void()> make;
    std::string says;  // the refusal, in part; "" taken
  };
  const std::vector<Case> cases = {
      {"all there", t + "/data", [&] { all_there(); mkdir(t + "/data", 0700); }, ""},
      {"none there yet: the start makes them all", t + "/data", [] {}, ""},
      {"data folder open to all", t + "/data", [&] { all_there(); mkdir(t + "/data", 0777); },
       "folder refused: folder " + t + "/data must be writable by root only (mode 0777)"},
      {"the folder between missing: the start makes the last one only", t + "/deep/data", all_there,
       "folder refused: " + t + "/deep: No such file or directory"},
      {"missing in a sticky folder: made there as in /tmp", t + "/shared/data", [&] { mkdir(t + "/shared", 01777); }, ""},
      {"missing in a group-writable folder", t + "/group/data", [&] { mkdir(t + "/group", 0775); },
       "folder refused: folder " + t + "/group must be writable by root only (mode 0775)"},
      {"a link in the folder's place", t + "/data",
       [&] {
         mkdir(t + "/elsewhere", 0700);
         // The target is a folder with mode 0700, so the refusal can only come from the link.
         std::filesystem::create_directory_symlink(t + "/elsewhere", t + "/data");
       },
       "folder refused: " + t + "/data: is a symbolic link or not a folder"},
      {"a file in the folder's place", t + "/data", [&] { std::ofstream(t + "/data") << "x"; },
       "folder refused: " + t + "/data: is a symbolic link or not a folder"},
  };
  // Records each path with its mode, so a changed permission shows as well as a new folder; mode
  // 0700 is listed as decimal 448. symlink_status describes a link itself and not its target.
  auto listing = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(t))
      out.insert(e.path().string() + " " + std::to_string(static_cast<int>(e.symlink_status().permissions())));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(t);
    mkdir(t, 0700);
    c.make();
    pal::LinuxOsConfig f;
    f.exe_dir = t + "/x";
    f.windows_dir = t + "/x/win";
    f.log_dir = t + "/log";
    f.data_dir = c.data;
    f.registry_path = t + "/x/registry.db";
    // The order matters: the judgement must run and be compared with this listing before hold,
    // which makes missing folders and would hide any that the judgement had made.
    const std::set<std::string> before = listing();
    std::string judged;
    const bool acceptable = corvane::folders_acceptable(f, judged);
    EXPECT_EQ(listing(), before) << "the judgement made or changed a folder";
    // A fresh object for each case, so that nothing held for one layout carries over to the next.
    corvane::HeldFolders held;
    std::string started;
    const bool taken = held.hold(f, started);
    EXPECT_EQ(acceptable, taken) << judged << " / " << started;
    EXPECT_EQ(judged, started);
    EXPECT_EQ(taken, c.says.empty()) << started;
    if (!c.says.empty()) {
      // The whole text must match, so a case has to give the complete refusal.
      EXPECT_EQ(started, c.says);
    }
  }
}

}  // namespace
