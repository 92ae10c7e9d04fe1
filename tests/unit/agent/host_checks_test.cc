// What the host checks before it trusts a configuration, a plug-in or a policy text, the
// one-agent lock, and when protection needs a fresh process.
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

#include "runtime/agenthost/agent_config.h"
#include "runtime/agenthost/agent_lock.h"
#include "runtime/agenthost/config_take.h"
#include "runtime/agenthost/marker_watch.h"
#include "runtime/agenthost/policy_check.h"
#include "runtime/agenthost/protection.h"
#include "runtime/agenthost/report_history.h"
#include "runtime/agenthost/server_warning.h"
#include "runtime/agenthost/trust.h"
#include "runtime/os/linux/linux_internal.h"
#include "tests/unit/policy/policy_cases.h"
#include "tests/unit/root_tests.h"

namespace {

bool has(const std::vector<std::string>& v, const std::string& part) {
  for (const auto& s : v)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

// One test runs for each entry of the shared policy table, named after the entry.
class PolicyText : public ::testing::TestWithParam<policy_cases::Case> {};

TEST_P(PolicyText, IsJudgedAsThePlugInWouldTakeIt) {
  const policy_cases::Case& c = GetParam();
  corvane::TextVerdict v = corvane::check_policy_text(c.text);
  EXPECT_EQ(v.code, c.code) << v.reason;
  // The says text has three uses. With a non-zero code it must occur in the reason, with code 0 it
  // must occur in a warning, and when it is empty with code 0 there must be no warning at all.
  if (c.code != 0) EXPECT_NE(v.reason.find(c.says), std::string::npos) << v.reason;
  else if (*c.says) EXPECT_TRUE(has(v.warnings, c.says)) << ::testing::PrintToString(v.warnings);
  else EXPECT_TRUE(v.warnings.empty()) << ::testing::PrintToString(v.warnings);
}

INSTANTIATE_TEST_SUITE_P(Texts, PolicyText, ::testing::ValuesIn(policy_cases::all()),
                         [](const auto& info) { return std::string(info.param.name); });

// The keyword texts stand for fixed texts, whatever their letter case.
TEST(PolicyKeyword, ExpandsInAnyCase) {
  EXPECT_EQ(corvane::expand_policy_keyword("SuPeR"), "net=othernet,block=card,audit=no,pop=once");
  EXPECT_EQ(corvane::expand_policy_keyword("qvt"), "net=othernet,block=card,audit=no,pop=once");
  EXPECT_EQ(corvane::expand_policy_keyword("HWRM"), "net=internet,block=card,audit=yes_try,pop=always");
  EXPECT_EQ(corvane::expand_policy_keyword("net=internet"), "net=internet");
  // A keyword is only a shorthand, so its expansion has to pass the same check as a text written
  // out by hand.
  EXPECT_EQ(corvane::check_policy_text(corvane::expand_policy_keyword("SuPeR")).code, 0);
}

// The check is EXPECT because ASSERT cannot be used in a function that returns a value. After a
// parse error the test is marked failed but still goes on with whatever c holds.
corvane::AgentConfig parse(const std::string& text) {
  corvane::AgentConfig c;
  corvane::ConfigError e;
  EXPECT_TRUE(corvane::read_config_text(text, "p.toml", c, e)) << e.text();
  return c;
}

std::string entry(const char* id, const char* types, const char* text) {
  return std::string("[[policy]]\nid = \"") + id + "\"\nfunctions = [32768]\ntypes = [" + types +
         "]\nsettings = { 32768 = \"" + text + "\" }\n";
}

TEST(PolicyStore, ARejectedTextIsRefusedWithFileLineAndReason) {
  // Line 10 holds the second entry's setting; the plug-in would skip it and take the third,
  // which is not what the administrator wrote first.
  const auto c = parse(entry("skipped", "2", "x") + entry("typo", "3", "net=internet,block=card,audit=no") +
                       entry("later", "4", "net=othernet,block=card,audit=no,pop=once"));
  corvane::PolicyVerdict v = corvane::check_policies(c, "p.toml");
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.error.rfind("p.toml:10: policy \"typo\" would be rejected (-4)", 0), 0u) << v.error;
  EXPECT_TRUE(has(v.warnings, "p.toml:5: policy \"skipped\" lists function 32768 with type 2")) << v.warnings[0];
}

TEST(PolicyStore, TheFirstTakenTextIsInForceAndCarriesItsWarnings) {
  // The first entry is taken, so the garbage in the second must neither fail the verdict nor add a
  // warning, and the third entry's warning must stay out too.
  const auto c = parse(entry("first", "3", "hwrm") + entry("never_read", "3", "garbage") +
                       entry("warned", "3", "net=internet,block=blah,audit=no,pop=once"));
  corvane::PolicyVerdict v = corvane::check_policies(c, "p.toml");
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.policy_id, "first");
  // The verdict carries the expanded text, not the keyword from the file.
  EXPECT_EQ(v.text, "net=internet,block=card,audit=yes_try,pop=always");
  EXPECT_TRUE(v.warnings.empty());

  const auto w = parse(entry("warned", "3", "net=internet,block=blah,audit=no,pop=once"));
  v = corvane::check_policies(w, "p.toml");
  EXPECT_TRUE(v.ok);
  // An unknown block value is accepted with a warning, unlike a missing part, which rejects the
  // text.
  EXPECT_TRUE(has(v.warnings, "p.toml:5: policy \"warned\": block=blah")) << ::testing::PrintToString(v.warnings);

  // A configuration with no policy at all is valid. Callers have to read has_policy as well as ok
  // to know whether anything is in force.
  v = corvane::check_policies(parse("heartbeat_seconds = 5\n"), "p.toml");
  EXPECT_TRUE(v.ok);
  EXPECT_FALSE(v.has_policy);
  EXPECT_TRUE(has(v.warnings, "no policy lists function 32768"));
}

// Files and folders made here belong to root: only root can show the owner checks.
struct TrustTest : ::testing::Test {
  char dir[64] = "/tmp/corvane-trust-XXXXXX";
  void SetUp() override {
    CORVANE_NEED_ROOT("the files must belong to root to be trusted");
    ASSERT_NE(::mkdtemp(dir), nullptr);
  }
  void TearDown() override {
    if (dir[0] && std::string(dir).find("XXXXXX") == std::string::npos) std::filesystem::remove_all(dir);
  }
  std::string file(const std::string& rel, mode_t mode, uid_t owner = 0) {
    const std::string p = std::string(dir) + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "text\n";
    ::chmod(p.c_str(), mode);
    if (::chown(p.c_str(), owner, 0) != 0) ADD_FAILURE() << "chown " << p;
    return p;
  }
};

TEST_F(TrustTest, EveryPartOfThePathIsCheckedOnWhatIsOpened) {
  CORVANE_NEED_OTHER_USERS("gives files to another user");
  std::string why, text;
  EXPECT_TRUE(corvane::read_trusted(file("ok/agent.toml", 0600), text, why)) << why;
  EXPECT_EQ(text, "text\n");

  struct Bad {
    std::string path;
    std::string says;
  };
  const std::string d = dir;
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
  bad.push_back({d + "/linked/agent.toml", "symbolic link"});
  for (const Bad& b : bad) {
    int fd = corvane::open_trusted(b.path, why);
    EXPECT_LT(fd, 0) << b.path;
    if (fd >= 0) ::close(fd);
    EXPECT_NE(why.find(b.says), std::string::npos) << b.path << ": " << why;
  }
  // A sticky folder that anyone may write (as /tmp) keeps root's entries root's.
  file("sticky/agent.toml", 0600);
  ::chmod((d + "/sticky").c_str(), 01777);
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
  // Both plug-in files hold plain text, not a library. The cases below still accept them, so
  // taking a configuration opens the plug-in but does not load it.
  const std::string lib = file("lib/plugin.so", 0644), other = file("lib/other.so", 0644);
  // Only data_dir varies. The other folders stay inside x, so a folder fault can come from nowhere
  // but the data folder.
  auto folders = [&](const std::string& data) {
    return "[folders]\nexe_dir = \"" + d + "/x\"\nwindows_dir = \"" + d + "/x/win\"\nlog_dir = \"" + d +
           "/x/log\"\ndata_dir = \"" + data + "\"\nregistry_path = \"" + d + "/x/registry.db\"\n";
  };
  const std::string good_policy = entry("p", "3", "net=internet,block=no,audit=yes_try,pop=once");
  // The pop part is missing, which makes this text one that the policy check rejects.
  const std::string bad_policy = entry("p", "3", "net=internet,block=card,audit=no");
  struct Case {
    std::string name, text;
    mode_t mode;
    corvane::TakeOptions how;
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
  const std::string named = "plugin = \"" + lib + "\"\n";
  // The policy is expected to be ok even where the file could not be read or parsed, so verdict.ok
  // alone proves nothing and a caller must look at read_error and parse_error as well. The case
  // without a plug-in shows the opposite side: its policy is judged and rejected although the
  // plug-in step has already failed.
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
  // An empty expectation means that the field must be empty, so a fault showing up in the wrong
  // field fails the case.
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
    // The plug-in's descriptor is open exactly when the file was readable and parsed and the
    // plug-in itself passed. A folder fault does not close it: "open folder, checked" ends with
    // folders_error set and a valid descriptor.
    EXPECT_EQ(t.plugin_fd() >= 0, t.file_ok() && t.plugin_error.empty()) << c.name;
    if (!c.how.plugin.empty()) {
      EXPECT_EQ(t.cfg.plugin_path, c.how.plugin) << c.name;
    }
  }
}

TEST(AgentLockTest, ASecondAgentOnTheStoreIsToldWhoHoldsIt) {
  char dir[64] = "/tmp/corvane-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string why;
  // Zero means that nobody holds the lock, and it is also the answer before any agent has ever
  // used the folder.
  EXPECT_EQ(corvane::lock_holder(dir), 0);
  {
    corvane::AgentLock first;
    ASSERT_TRUE(first.acquire(dir, why)) << why;
    EXPECT_EQ(corvane::lock_holder(dir), ::getpid());
    corvane::AgentLock second;  // its own open file: flock refuses it as it would another process
    EXPECT_FALSE(second.acquire(dir, why));
    EXPECT_NE(why.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << why;
  }
  // Leaving the block destroyed the first lock, and that alone must release it.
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

TEST(PlainHttpWarning, OnlyForPlainHttpOffThisMachine) {
  // The quiet cases cover the whole 127 range, the IPv6 loopback, and scheme and host in any
  // letter case. The last two hosts merely begin like a loopback name, so comparing a prefix of
  // the host would wrongly keep them quiet.
  struct Case {
    const char* url;
    bool warns;
  } cases[] = {
      {"", false},
      {"https://mgmt.example", false},
      {"http://127.0.0.1:8080/api", false},
      {"http://127.9.9.9", false},
      {"HTTP://LocalHost:81", false},
      {"http://[::1]:8080/", false},
      {"http://198.18.0.9", true},
      {"http://mgmt.example:8080/path", true},
      {"Http://[2001:db8::1]/", true},
      {"http://localhost.example/", true},
      {"http://127.0.0.1.example/", true},
  };
  for (const Case& c : cases) {
    const std::string w = corvane::plain_http_warning(c.url);
    EXPECT_EQ(!w.empty(), c.warns) << c.url << ": " << w;
    if (c.warns) {
      EXPECT_NE(w.find("use https://"), std::string::npos) << w;
    }
  }
}

// A scripted run of the host's watch: (time, marker present, enable runs so far).
struct Step {
  // Times are in milliseconds and runs is a running total, not a difference. The state and restart
  // members are what the watch must answer after the observation has been made.
  std::int64_t t;
  bool marker;
  std::uint64_t runs;
  corvane::ProtectionWatch::State state;
  bool restart;
};

// One watch lives through the whole list, so every step builds on those before it and their order
// matters. With store_fails_when_absent, each step without a marker is reported as a read error
// instead of as absent.
void play(const std::vector<Step>& steps, bool policy = true, bool store_fails_when_absent = false) {
  corvane::ProtectionWatch w;
  w.set_policy(policy);
  for (const Step& s : steps) {
    w.observe(s.t,
              s.marker                  ? pal::RegStatus::found
              : store_fails_when_absent ? pal::RegStatus::error
                                        : pal::RegStatus::absent,
              s.runs);
    // The question comes after the observation and with the same time, so a restart that falls due
    // at this very step is already seen.
    const std::string why = w.restart_due(s.t);
    EXPECT_EQ(!why.empty(), s.restart) << "at " << s.t << ": " << why;
    EXPECT_EQ(w.state(), s.state) << "at " << s.t;
  }
}

// In the first run the fourth enable run shows at 25000, and no restart is due at 26000 but one is
// at 27000. In the second the count stood at 7 when the block began, so 9 means only two runs. In
// the third the wait is counted from 1000, when the marker went, not from the start of the block.
// In the fourth even four enable runs change nothing, because a read error never counts as the
// marker being gone.
TEST(ProtectionWatchTest, RestartsOnlyOnceTheCheckInsEnableRunsAreDone) {
  using S = corvane::ProtectionWatch::State;
  // Block held, check-in, four enable runs at 0, 5, 10, 15 s, a settle pause, restart.
  play({{0, false, 0, S::monitoring, false},
        {1000, true, 0, S::holding_block, false},
        {9000, true, 0, S::holding_block, false},
        {10000, false, 1, S::restarting, false},
        {20000, false, 3, S::restarting, false},
        {25000, false, 4, S::restarting, false},
        {26000, false, 4, S::restarting, false},
        {27000, false, 4, S::restarting, true}});
  // Enable runs from before the block (an uninstall's, say) are not counted.
  play({{0, false, 7, S::monitoring, false},
        {1000, true, 7, S::holding_block, false},
        {2000, false, 8, S::restarting, false},
        {10000, false, 9, S::restarting, false}});
  // Enable runs never seen: the wait ends all the same.
  play({{0, true, 0, S::holding_block, false},
        {1000, false, 0, S::restarting, false},
        {1000 + corvane::ProtectionWatch::kCheckInWaitMs, false, 0, S::restarting, true}});
  // A store that cannot be read is no check-in, however long it lasts.
  play({{0, true, 0, S::holding_block, false},
        {1000, false, 0, S::holding_block, false},
        {1000 + 2 * corvane::ProtectionWatch::kCheckInWaitMs, false, 4, S::holding_block, false}},
       true, true);
  // No block ever: no restart; without a policy the state says so.
  play({{0, false, 0, S::no_policy, false}, {600000, false, 2, S::no_policy, false}}, false);
}

TEST(ProtectionWatchTest, ARemovedPolicyRestartsAtOnce) {
  corvane::ProtectionWatch w;
  w.set_policy(true);
  w.observe(0, pal::RegStatus::absent, 0);
  EXPECT_EQ(w.restart_due(0), "");
  // Neither a block nor an enable run has been seen, and one millisecond later the restart is
  // already due, so this path skips both the check-in and the settle pause.
  w.policy_removed();
  EXPECT_EQ(w.restart_due(1), "the policy entry was removed");
  EXPECT_EQ(w.state(), corvane::ProtectionWatch::State::restarting);
}

// The marker is looked at when the registry may have changed: a poke from this process, a
// write to the file by another connection (another program). The agent's own reads and other
// files of the folder are no news; without a watch the clock takes over at the busy pace.
TEST(MarkerWatchTest, WakesForWritesToTheRegistryOnly) {
  char tmpl[] = "/tmp/corvane-marker-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/registry.db";
  const std::string key = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
  pal::linux_os::Registry own(path);
  // The first write comes before the watch is made, so creating the registry file is not itself
  // taken for a change.
  ASSERT_TRUE(own.set(key, "snm_local_me", "02:00:00:00:00:01"));
  corvane::MarkerWatch watch(path);
  ASSERT_TRUE(watch.unwatched().empty()) << watch.unwatched();
  // Polling only tells that something is waiting and leaves it there. It is take() that consumes
  // it and says whether it was news.
  auto readable = [&](int ms) {
    pollfd p{watch.fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  EXPECT_FALSE(readable(100));
  watch.poke();
  EXPECT_TRUE(readable(0));
  EXPECT_TRUE(watch.take());
  // The first take() used up the poke, so the second finds nothing.
  EXPECT_FALSE(watch.take());

  std::string value;
  EXPECT_EQ(own.get(key, "snm_findnc", value), pal::RegStatus::absent);
  // The descriptor may become readable after a read, as long as take() then finds no news. Calling
  // take() here also clears such noise before the next step.
  EXPECT_FALSE(readable(100) && watch.take()) << "a read woke the agent";
  std::ofstream(dir + "/other.txt") << "x";
  EXPECT_FALSE(readable(100) && watch.take()) << "another file woke the agent";

  {
    // A second connection stands in for another program. The block closes it before the wait
    // below, which allows up to a second for the change to arrive.
    pal::linux_os::Registry other(path);
    ASSERT_TRUE(other.set(key, "snm_findnc", "2026-01-01 00:00:00"));
  }
  EXPECT_TRUE(readable(1000));
  EXPECT_TRUE(watch.take());

  EXPECT_EQ(watch.next_look(0, false), corvane::MarkerWatch::kIdleMs);
  EXPECT_EQ(watch.next_look(0, true), corvane::MarkerWatch::kBusyMs);
  // The folder of this registry does not exist, so there is nothing to watch. The busy pace then
  // applies even when the caller says it is idle, since the clock is the only way left to notice a
  // change.
  corvane::MarkerWatch blind(dir + "/missing/registry.db");
  EXPECT_FALSE(blind.unwatched().empty());
  EXPECT_EQ(blind.next_look(0, false), corvane::MarkerWatch::kBusyMs);
  std::filesystem::remove_all(dir);
}

TEST(ReportHistoryBounds, OldAndSurplusRowsGoAndSinceSelects) {
  char dir[64] = "/tmp/corvane-hist-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  corvane::ReportHistory h;
  ASSERT_TRUE(h.open(std::string(dir) + "/reports.db"));
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(h.add(i * 1000, "HostSecurity", "UnauthAccess", "{}"));
  std::vector<corvane::HistoryRow> rows;
  // The lower bound is inclusive and rows come oldest first: of 1000 to 6000, the rows 4000, 5000
  // and 6000 remain, with 4000 in front.
  ASSERT_TRUE(h.list(rows, 0, 4000));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.front().delivered_ms, 4000);
  // Age alone would leave at least 3000 to 6000. The limit of three then removes 3000 too, so the
  // stricter of the two bounds decides.
  ASSERT_TRUE(h.prune(2000, 3));  // older than 2 s, and all but the newest three
  ASSERT_TRUE(h.list(rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.front().delivered_ms, 4000);
  // With room for 100 rows only the age bound acts, and 4000 and 5000 go because they lie before
  // 5500.
  ASSERT_TRUE(h.prune(5500, 100));
  ASSERT_TRUE(h.list(rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().delivered_ms, 6000);
  std::filesystem::remove_all(dir);
}

}  // namespace
