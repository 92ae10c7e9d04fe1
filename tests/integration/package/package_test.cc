// The Debian package: what it holds and with which modes, its conffile and scripts, lintian's
// verdict, an install, reinstall, removal and purge in a throwaway root, the removal script's
// lifting of the blocks (with stand-in commands), and the exposure of the service unit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using corvane_test::run_program;

std::string deb_file() {
  for (const auto& e : fs::directory_iterator(CORVANE_DEB_DIR))
    if (e.path().extension() == ".deb") return e.path();
  return "";
}

corvane_test::RunResult sh(const std::string& script, int timeout_ms = 120000) {
  return run_program({"/bin/sh", "-c", script}, timeout_ms, true);
}

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/pd-pkg-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Path -> "mode owner target" of each member, from dpkg-deb's listing.
std::map<std::string, std::string> members() {
  std::map<std::string, std::string> m;
  auto r = sh("dpkg-deb -c '" + deb_file() + "'");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::string mode, owner, size, date, time, path, arrow, target;
    f >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
    if (path.rfind("./", 0) == 0) path = path.substr(1);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    m[path] = mode + " " + owner + (target.empty() ? "" : " " + target);
  }
  return m;
}

TEST(Package, HoldsEachFileWhereItBelongsWithItsMode) {
  ASSERT_FALSE(deb_file().empty()) << "no package in " << CORVANE_DEB_DIR;
  auto m = members();
  const std::map<std::string, std::string> want = {
      {"/usr/sbin/corvane-agent", "-rwxr-xr-x root/root"},
      {"/usr/sbin/corvane-reg", "-rwxr-xr-x root/root"},
      {"/usr/libexec/corvane-agent/Torvane", "-rwxr-xr-x root/root"},
      {"/usr/libexec/corvane-agent/Fetchwell", "-rwxr-xr-x root/root"},
      {"/usr/libexec/corvane-agent/corvane-desk-notify", "-rwxr-xr-x root/root"},
      {"/usr/lib/corvane-agent/libvtpl050Palisade.so", "-rw-r--r-- root/root"},
      {"/usr/lib/corvane-agent/libquillfern.so", "-rw-r--r-- root/root"},
      {"/usr/lib/corvane-agent/libvtxdatacenter.so", "-rw-r--r-- root/root"},
      {"/usr/lib/corvane-agent/libsorrelnetstat.so", "-rw-r--r-- root/root"},
      {"/lib/systemd/system/corvane-agent.service", "-rw-r--r-- root/root"},
      {"/usr/lib/systemd/catalog/corvane-agent.catalog", "-rw-r--r-- root/root"},
      {"/etc/corvane-agent", "drwx------ root/root"},
      {"/etc/corvane-agent/corvane-agent.toml", "-rw------- root/root"},
      {"/etc/corvane-agent/conf.d", "drwxr-xr-x root/root"},
      {"/var/lib/corvane-agent", "drwx------ root/root"},
      {"/var/log/corvane-agent", "drwx------ root/root"},
      // The plug-in runs its tools by name from its working folder.
      {"/var/lib/corvane-agent/Torvane", "lrwxrwxrwx root/root /usr/libexec/corvane-agent/Torvane"},
      {"/var/lib/corvane-agent/Fetchwell", "lrwxrwxrwx root/root /usr/libexec/corvane-agent/Fetchwell"},
      {"/usr/share/doc/corvane-agent/copyright", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/changelog.gz", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/admin-guide.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/program-reference.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/status.schema.json", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/reports.schema.json", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/pending.schema.json", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/report-body.schema.json", "-rw-r--r-- root/root"},
      {"/usr/share/man/man8/corvane-agent.8.gz", "-rw-r--r-- root/root"},
      {"/usr/share/man/man8/corvane-reg.8.gz", "-rw-r--r-- root/root"},
      {"/usr/share/man/man5/corvane-agent.toml.5.gz", "-rw-r--r-- root/root"},
      {"/usr/share/bash-completion/completions/corvane-agent", "-rw-r--r-- root/root"},
      {"/usr/share/bash-completion/completions/corvane-reg", "-rw-r--r-- root/root"},
  };
  for (const auto& [path, attrs] : want) EXPECT_EQ(m[path], attrs) << path;
  for (const auto& [path, attrs] : m) {
    EXPECT_EQ(path.find("mgmt-server"), std::string::npos) << "the lab's stand-in is not shipped";
    EXPECT_EQ(path.rfind("/usr/local", 0), std::string::npos) << path;
    (void)attrs;
  }
  // The sample names the plug-in where the package puts it.
  auto r = sh("dpkg-deb --fsys-tarfile '" + deb_file() + "' | tar -xOf - ./etc/corvane-agent/corvane-agent.toml");
  EXPECT_NE(r.out.find("plugin = \"/usr/lib/corvane-agent/libvtpl050Palisade.so\""), std::string::npos) << r.out;
}

// Root runs these programs: none may look for libraries in the folder it is started from.
TEST(Package, NoProgramTakesLibrariesFromTheCurrentFolder) {
  ASSERT_FALSE(deb_file().empty()) << "no package in " << CORVANE_DEB_DIR;
  auto r = sh("python3 '" CORVANE_RUNPATH_CHECK "' '" + deb_file() + "' 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(Package, ControlHasTheConffileAndTheScripts) {
  TempDir d;
  ASSERT_EQ(sh("dpkg-deb -e '" + deb_file() + "' '" + d.path + "/DEBIAN'").exit_code, 0);
  EXPECT_EQ(read_file(d.path + "/DEBIAN/conffiles"), "/etc/corvane-agent/corvane-agent.toml\n");
  for (const char* s : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((d.path + "/DEBIAN/" + s).c_str(), &st), 0) << s;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << s;
    EXPECT_EQ(read_file(d.path + "/DEBIAN/" + s), read_file(std::string(CORVANE_PACKAGING_DIR) + "/" + s)) << s;
  }
  std::string control = read_file(d.path + "/DEBIAN/control");
  EXPECT_NE(control.find("Package: corvane-agent\n"), std::string::npos);
  EXPECT_NE(control.find("libsystemd0"), std::string::npos) << control;
}

TEST(Package, LintianFindsNoErrorOrWarning) {
  if (::access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "lintian is not installed (scripts/setup installs it)";
  auto r = sh("lintian --allow-root '" + deb_file() + "'");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    EXPECT_NE(l.rfind("E: ", 0), 0u) << l;
    EXPECT_NE(l.rfind("W: ", 0), 0u) << l;
    // Each program in /usr/sbin has its manual page, and each page is well formed.
    EXPECT_EQ(l.find("no-manual-page"), std::string::npos) << l;
    EXPECT_EQ(l.find("manpage"), std::string::npos) << l;
  }
  EXPECT_NE(r.exit_code, -1) << r.out;
}

// dpkg with its own root and the scripts run outside a chroot (DPKG_ROOT set): nothing of
// this machine is touched, its service manager least of all. A network namespace of its own
// keeps even a faulty script off this machine's network.
class PackageRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: dpkg installs files owned by root";
    if (sh("unshare --net -- true").exit_code != 0) GTEST_SKIP() << "cannot make a network namespace here";
    for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/etc/systemd/system"})
      fs::create_directories(root.path + d);
    write_file(root.path + "/var/lib/dpkg/status", "");
  }
  corvane_test::RunResult dpkg(const std::string& args) {
    return sh("unshare --net -- dpkg --root='" + root.path +
              "' --force-script-chrootless --force-depends --force-not-root --log=/dev/null " + args);
  }
  std::string at(const std::string& p) const { return root.path + p; }
  TempDir root;
};

TEST_F(PackageRoot, InstallKeepsTheEditedConfigurationAndPurgeRemovesTheState) {
  auto r = dpkg("-i '" + deb_file() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::exists(at("/usr/sbin/corvane-agent")));
  EXPECT_EQ(fs::read_symlink(at("/etc/systemd/system/multi-user.target.wants/corvane-agent.service")),
            "/lib/systemd/system/corvane-agent.service");

  // The administrator's edit survives a reinstall (and so an upgrade of an unchanged sample).
  const std::string conf = at("/etc/corvane-agent/corvane-agent.toml");
  const std::string edited = read_file(conf) + "# edited by the administrator\n";
  write_file(conf, edited, 0600);
  r = dpkg("-i '" + deb_file() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_file(conf), edited);

  // Removal: programs gone, the unit masked (its enablement is kept for a reinstall until a
  // purge), configuration and state kept.
  write_file(at("/var/lib/corvane-agent/registry.db"), "state", 0600);
  r = dpkg("-r corvane-agent");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(fs::exists(at("/usr/sbin/corvane-agent")));
  EXPECT_EQ(fs::read_symlink(at("/etc/systemd/system/corvane-agent.service")), "/dev/null");
  EXPECT_EQ(read_file(conf), edited);
  EXPECT_TRUE(fs::exists(at("/var/lib/corvane-agent/registry.db")));

  // The removal's count (its script counts only on this machine's own root) is said by the
  // purge.
  write_file(at("/var/lib/corvane-agent/undelivered-reports"), "17\n", 0600);
  r = dpkg("-P corvane-agent");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("purging deletes 17 undelivered report(s)"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(at("/var/lib/corvane-agent")));
  EXPECT_FALSE(fs::exists(at("/var/log/corvane-agent")));
  EXPECT_FALSE(fs::exists(at("/etc/corvane-agent")));
  for (const char* link : {"/etc/systemd/system/corvane-agent.service",
                           "/etc/systemd/system/multi-user.target.wants/corvane-agent.service"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(link)))) << link;
}

// The removal script as dpkg runs it on a live machine, with every command it may call a
// stand-in that records its arguments; its PATH holds nothing else. It runs in a mount
// namespace of its own with an empty /var/lib, so that the count it leaves for a purge
// lands there and not on this machine.
struct PrermCase {
  const char* name;
  const char* action;
  int unblock_exit;
  const char* status_out;  // what the stand-in's `status` prints
  int want_exit;
  const char* want_calls;
  const char* want_note;  // the count left for the purge; "" none
  const char* want_said;  // on stderr; "" nothing of undelivered reports
};
inline void PrintTo(const PrermCase& c, std::ostream* os) { *os << c.name; }

class PackagePrerm : public ::testing::TestWithParam<PrermCase> {};

TEST_P(PackagePrerm, LiftsTheBlocksAfterStoppingTheAgentAndCountsWhatAPurgeDeletes) {
  const PrermCase& c = GetParam();
  const std::string ns =
      ::geteuid() == 0 ? "unshare --mount --propagation private" : "unshare --user --map-root-user --mount";
  if (sh(ns + " -- /bin/sh -c 'mount -t tmpfs tmpfs /var/lib'").exit_code != 0)
    GTEST_SKIP() << "cannot make a mount namespace here (needs root or user namespaces)";
  TempDir d;
  const std::string bin = d.path + "/bin", calls = d.path + "/calls", note = d.path + "/note";
  fs::create_directories(bin);
  write_file(bin + "/deb-systemd-invoke", "#!/bin/sh\necho \"deb-systemd-invoke $*\" >> '" + calls + "'\n", 0755);
  write_file(d.path + "/status.txt", c.status_out);
  write_file(bin + "/corvane-agent",
             "#!/bin/sh\necho \"corvane-agent $*\" >> '" + calls + "'\n[ \"$1\" = unblock ] && exit " +
                 std::to_string(c.unblock_exit) + "\n[ \"$1\" = status ] && { while IFS= read -r l; do echo \"$l\"; done < '" +
                 d.path + "/status.txt'; exit 3; }\nexit 0\n",
             0755);
  write_file(d.path + "/drive",
             "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/corvane-agent || exit 99\n"
             "/usr/bin/env -i PATH='" + bin + "' /bin/sh '" CORVANE_PACKAGING_DIR "/prerm' " + c.action + " 0.1.0\n"
             "rc=$?\n[ -f /var/lib/corvane-agent/undelivered-reports ] && cp /var/lib/corvane-agent/undelivered-reports '" +
                 note + "'\nexit $rc\n",
             0755);
  auto r = run_program({"/bin/sh", "-c", ns + " -- /bin/sh '" + d.path + "/drive'"}, 20000, true);
  EXPECT_EQ(r.exit_code, c.want_exit) << r.out;
  EXPECT_EQ(read_file(calls), c.want_calls);
  if (c.want_exit != 0) {
    EXPECT_NE(r.out.find("corvane-agent unblock"), std::string::npos) << r.out;
  }
  EXPECT_EQ(read_file(note), c.want_note);
  if (*c.want_said) {
    EXPECT_NE(r.out.find(c.want_said), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out.find("undelivered"), std::string::npos) << r.out;
  }
}

constexpr const char* kStopLiftTell =
    "deb-systemd-invoke stop corvane-agent.service\ncorvane-agent unblock\ncorvane-agent uninstall\n"
    "corvane-agent status\n";

INSTANTIATE_TEST_SUITE_P(
    Package, PackagePrerm,
    ::testing::Values(
        PrermCase{"Remove", "remove", 0, "agent: not running\nundelivered reports: 4 (1 kept by the plug-in, 3 in the outbox)\n",
                  0, kStopLiftTell, "4\n",
                  "corvane-agent: 4 undelivered report(s) stay in /var/lib/corvane-agent; a purge deletes them"},
        PrermCase{"RemoveWithNothingUndelivered", "remove", 0,
                  "undelivered reports: 0 (0 kept by the plug-in, 0 in the outbox)\n", 0, kStopLiftTell, "0\n", ""},
        PrermCase{"RemoveWhenTheCountIsUnknown", "remove", 0,
                  "undelivered reports: unknown (the plug-in's archive cannot be read, 0 in the outbox)\n", 0,
                  kStopLiftTell, "unknown\n", "the undelivered reports cannot be counted"},
        PrermCase{"RemoveWhenUnblockFails", "remove", 1, "", 1,
                  "deb-systemd-invoke stop corvane-agent.service\ncorvane-agent unblock\n", "", ""},
        PrermCase{"UpgradeKeepsTheBlocks", "upgrade", 0, "", 0, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The purge as dpkg runs it into another root: what the removal counted is said on stderr
// before the state goes.
struct PurgeCase {
  const char* name;
  const char* note;  // nullptr: no count left
  const char* want_said;  // "" nothing of undelivered reports
};
inline void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.name; }
class PackagePurge : public ::testing::TestWithParam<PurgeCase> {};

TEST_P(PackagePurge, SaysHowManyUndeliveredReportsItDeletes) {
  const PurgeCase& c = GetParam();
  TempDir d;
  const std::string bin = d.path + "/bin", root = d.path + "/root", state = root + "/var/lib/corvane-agent";
  fs::create_directories(bin);
  fs::create_directories(state + "/data");
  write_file(bin + "/deb-systemd-helper", "#!/bin/sh\nexit 0\n", 0755);
  write_file(state + "/data/outbox.db", "kept");
  if (c.note) write_file(state + "/undelivered-reports", c.note);
  auto r = run_program({"/usr/bin/env", "-i", "PATH=" + bin + ":/usr/bin:/bin", "DPKG_ROOT=" + root, "/bin/sh",
                        std::string(CORVANE_PACKAGING_DIR) + "/postrm", "purge"},
                       20000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(fs::exists(state));
  if (*c.want_said) {
    EXPECT_NE(r.out.find(c.want_said), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out.find("undelivered"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Package, PackagePurge,
    ::testing::Values(
        PurgeCase{"Counted", "17\n", "corvane-agent: purging deletes 17 undelivered report(s) with /var/lib/corvane-agent"},
        PurgeCase{"None", "0\n", ""},
        PurgeCase{"Unknown", "unknown\n", "with the reports not delivered yet, if any (their number was unknown"},
        PurgeCase{"NotCounted", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every file of the package the guide and the manual pages name is in the package, and they
// name no file of the source tree: an administrator has the package only.
TEST(Package, HoldsEveryFileTheDocsName) {
  ASSERT_FALSE(deb_file().empty()) << "no package in " << CORVANE_DEB_DIR;
  const auto m = members();
  const std::regex shipped("(/usr/share/doc/corvane-agent/[A-Za-z0-9._-]*[A-Za-z0-9])");
  const std::regex source("`((agent|docs|packaging|runtime|scripts|tests)/[^`]*)`|\\]\\(([a-z-]+\\.md)\\)");
  for (const char* page : {"/admin-guide.md", "/man/corvane-agent.8.scd", "/man/corvane-agent.toml.5.scd",
                           "/man/corvane-reg.8.scd"}) {
    const std::string text = read_file(std::string(CORVANE_DOCS_DIR) + page);
    ASSERT_FALSE(text.empty()) << page;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), shipped); it != std::sregex_iterator(); ++it)
      EXPECT_EQ(m.count((*it)[1]), 1u) << page << " names " << (*it)[1] << ", which the package does not hold";
    for (auto it = std::sregex_iterator(text.begin(), text.end(), source); it != std::sregex_iterator(); ++it)
      ADD_FAILURE() << page << " names " << it->str() << " of the source tree";
  }
}

// The package of a program on PATH, with its priority and essential flag; empty when none.
struct Owner {
  std::string package, priority;
  bool essential = false;
};
Owner owner_of(const std::string& program) {
  // Each place a program may be, in the order of PATH; with merged /usr dpkg knows one of two.
  const std::string places = program[0] == '/' ? "'" + program + "' '/usr" + program + "'"
                                               : "/usr/sbin/" + program + " /usr/bin/" + program + " /sbin/" + program +
                                                     " /bin/" + program;
  auto r = sh("for f in " + places + "; do [ -x \"$f\" ] || continue; dpkg -S \"$f\" 2>/dev/null && break; done | head -1 | cut -d: -f1");
  Owner o;
  o.package = r.out.substr(0, r.out.find('\n'));
  if (o.package.empty() || o.package.find(' ') != std::string::npos) return {};
  auto q = sh("dpkg-query -W -f='${Priority} ${Essential}' '" + o.package + "'");
  o.priority = q.out.substr(0, q.out.find(' '));
  o.essential = q.out.find(" yes") != std::string::npos;
  return o;
}

// The names of a control field ("a (>= 1), b | c" -> a, b, c).
std::set<std::string> field_names(const std::string& field) {
  std::set<std::string> out;
  auto r = sh("dpkg-deb -f '" + deb_file() + "' " + field);
  const std::regex name("(^|[,|]) *([a-z0-9][a-z0-9+.-]+)");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), name); it != std::sregex_iterator(); ++it)
    out.insert((*it)[2]);
  return out;
}

// The package stands alone: every program the guide and the manual pages have the
// administrator run, and every program the unit runs, comes from a package that every
// Debian system has (essential or required) or that the package declares: Depends for the
// unit's, Depends or Recommends for the docs'. apt installs the package and man reads the
// pages: both are there before it.
TEST(Package, DeclaresWhatTheDocsAndTheUnitRun) {
  ASSERT_FALSE(deb_file().empty()) << "no package in " << CORVANE_DEB_DIR;
  if (::access("/usr/bin/dpkg", X_OK) != 0) GTEST_SKIP() << "needs dpkg to find each program's package";
  const std::set<std::string> depends = field_names("Depends"), recommends = field_names("Recommends");
  const auto everywhere = [](const Owner& o) { return o.essential || o.priority == "required"; };
  std::set<std::string> programs;
  const std::regex span("`(sudo )?([a-z][a-z0-9-]+) [^`]*`|\\n +# ([a-z][a-z0-9-]+) ");
  for (const char* page : {"/admin-guide.md", "/man/corvane-agent.8.scd", "/man/corvane-agent.toml.5.scd",
                           "/man/corvane-reg.8.scd"}) {
    const std::string text = read_file(std::string(CORVANE_DOCS_DIR) + page);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it)
      programs.insert((*it)[2].matched ? (*it)[2].str() : (*it)[3].str());
  }
  int checked = 0;
  for (const std::string& p : programs) {
    // apt and man come before the package; route is a word of the check-in's output.
    if (p == "apt" || p == "man" || p == "route" || p.rfind("corvane-", 0) == 0) continue;
    const Owner o = owner_of(p);
    if (o.package.empty() || o.package == "corvane-agent") continue;  // a word, not a program here
    ++checked;
    EXPECT_TRUE(everywhere(o) || depends.count(o.package) || recommends.count(o.package))
        << "the docs run " << p << " of " << o.package << " (" << o.priority << "), which the package does not declare";
  }
  EXPECT_GE(checked, 5);
  const std::string unit = read_file(CORVANE_UNIT_FILE);
  const std::regex exec("\\nExec[A-Za-z]*=[-+!@:]*(/[^ \\n]+)");
  for (auto it = std::sregex_iterator(unit.begin(), unit.end(), exec); it != std::sregex_iterator(); ++it) {
    const std::string p = (*it)[1];
    if (p.find("corvane") != std::string::npos) continue;
    const Owner o = owner_of(p);
    EXPECT_TRUE(!o.package.empty() && (everywhere(o) || depends.count(o.package)))
        << "the unit runs " << p << " of " << o.package << ", which the package does not depend on";
  }
}

// Each manual page carries the package's version and the date of its changelog's latest
// entry, not the day it was built.
TEST(Package, ManualPagesCarryTheVersionAndTheChangelogsDate) {
  ASSERT_FALSE(deb_file().empty()) << "no package in " << CORVANE_DEB_DIR;
  const std::string extract = "dpkg-deb --fsys-tarfile '" + deb_file() + "' | tar -xOf - ";
  const std::string version = sh("dpkg-deb -f '" + deb_file() + "' Version").out;
  ASSERT_FALSE(version.empty());
  const std::string date =
      sh(extract + "./usr/share/doc/corvane-agent/changelog.gz | zcat | sed -n 's/^ -- .*  //p' | head -n 1 | "
                   "{ read -r d; date -u -d \"$d\" +%F; }")
          .out;
  ASSERT_EQ(date.size(), 11u) << date;
  for (const char* page : {"man8/corvane-agent.8", "man8/corvane-reg.8", "man5/corvane-agent.toml.5"}) {
    const std::string th = sh(extract + "./usr/share/man/" + page + ".gz | zcat | grep '^\\.TH'").out;
    EXPECT_NE(th.find("\"" + date.substr(0, 10) + "\" \"corvane-agent " + version.substr(0, version.size() - 1) + "\""),
              std::string::npos)
        << page << ": " << th;
  }
}

// The guide's figures of the unit are the unit's: the exposure systemd rates it (given once)
// and the capabilities of its bounding set.
TEST(ServiceUnit, TheGuideGivesTheExposureAndCapabilitiesOfTheUnit) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  const std::string guide = read_file(std::string(CORVANE_DOCS_DIR) + "/admin-guide.md");
  auto r = sh("systemd-analyze security --offline=true --no-pager '" + std::string(CORVANE_UNIT_FILE) + "'");
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("Overall exposure level for corvane-agent.service: ([0-9]+\\.[0-9]) (\\w+)")))
    GTEST_SKIP() << "this systemd-analyze cannot rate a unit offline: " << r.out.substr(0, 200);
  const std::string said = "rates the unit's exposure " + m[1].str() + ", \"" + m[2].str() + "\"";
  EXPECT_NE(guide.find(said), std::string::npos) << "the guide does not say: " << said;
  const std::regex figure("exposure[^.]{0,40}[0-9]\\.[0-9]|[0-9]\\.[0-9][^.]{0,12}or less");
  int figures = 0;
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), figure); it != std::sregex_iterator(); ++it) ++figures;
  EXPECT_EQ(figures, 1) << "the exposure is given once, where the unit is described";
  const std::string unit = read_file(CORVANE_UNIT_FILE);
  const auto at = unit.find("\nCapabilityBoundingSet=");
  ASSERT_NE(at, std::string::npos);
  std::istringstream caps(unit.substr(at + 23, unit.find('\n', at + 1) - at - 23));
  std::set<std::string> in_unit, in_guide;
  for (std::string c; caps >> c;) in_unit.insert(c);
  const size_t bullet = guide.find("- Its capabilities are ");
  ASSERT_NE(bullet, std::string::npos);
  const std::string text = guide.substr(bullet, guide.find("\n- ", bullet + 1) - bullet);
  const std::regex cap("CAP_[A-Z_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), cap); it != std::sregex_iterator(); ++it) in_guide.insert(it->str());
  EXPECT_EQ(in_guide, in_unit);
}

TEST(ServiceUnit, ExposureIsAtMostTwoPointOneWithoutIdentityOrSignalRights) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  // Offline: the unit file alone is rated, no service manager is asked.
  auto r = sh("systemd-analyze security --offline=true --no-pager '" + std::string(CORVANE_UNIT_FILE) + "'");
  std::smatch m;
  std::regex level("Overall exposure level for corvane-agent.service: ([0-9]+\\.[0-9])");
  if (!std::regex_search(r.out, m, level)) {
    if (r.out.find("offline") != std::string::npos || r.out.find("Unknown option") != std::string::npos)
      GTEST_SKIP() << "this systemd-analyze cannot rate a unit offline: " << r.out.substr(0, 200);
    FAIL() << r.out;
  }
  EXPECT_LE(std::stod(m[1]), 2.1) << r.out;
  const std::string unit = read_file(CORVANE_UNIT_FILE);
  // The desktop helpers run in the users' own units: the agent takes no identity and
  // signals no process of a user.
  const auto at = unit.find("\nCapabilityBoundingSet=");
  ASSERT_NE(at, std::string::npos);
  const std::string caps = unit.substr(at + 1, unit.find('\n', at + 1) - at - 1);
  for (const char* cap : {"CAP_SETUID", "CAP_SETGID", "CAP_KILL"}) EXPECT_EQ(caps.find(cap), std::string::npos) << caps;
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  EXPECT_NE(unit.find("WatchdogSec="), std::string::npos);
}

}  // namespace
