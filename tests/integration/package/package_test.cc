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
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/agent/child_process.h"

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
      {"/var/lib/corvane-agent", "drwx------ root/root"},
      {"/var/log/corvane-agent", "drwx------ root/root"},
      // The plug-in runs its tools by name from its working folder.
      {"/var/lib/corvane-agent/Torvane", "lrwxrwxrwx root/root /usr/libexec/corvane-agent/Torvane"},
      {"/var/lib/corvane-agent/Fetchwell", "lrwxrwxrwx root/root /usr/libexec/corvane-agent/Fetchwell"},
      {"/usr/share/doc/corvane-agent/copyright", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/changelog.gz", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/admin-guide.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/status.schema.json", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/reports.schema.json", "-rw-r--r-- root/root"},
      {"/usr/share/doc/corvane-agent/pending.schema.json", "-rw-r--r-- root/root"},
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

TEST(Package, LintianFindsNoError) {
  if (::access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "lintian is not installed (scripts/setup installs it)";
  auto r = sh("lintian --allow-root '" + deb_file() + "'");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    EXPECT_NE(l.rfind("E: ", 0), 0u) << l;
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

  r = dpkg("-P corvane-agent");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(fs::exists(at("/var/lib/corvane-agent")));
  EXPECT_FALSE(fs::exists(at("/var/log/corvane-agent")));
  EXPECT_FALSE(fs::exists(at("/etc/corvane-agent")));
  for (const char* link : {"/etc/systemd/system/corvane-agent.service",
                           "/etc/systemd/system/multi-user.target.wants/corvane-agent.service"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(link)))) << link;
}

// The removal script as dpkg runs it on a live machine, with every command it may call a
// stand-in that records its arguments; its PATH holds nothing else.
struct PrermCase {
  const char* name;
  const char* action;
  int unblock_exit;
  int want_exit;
  const char* want_calls;
};
inline void PrintTo(const PrermCase& c, std::ostream* os) { *os << c.name; }

class PackagePrerm : public ::testing::TestWithParam<PrermCase> {};

TEST_P(PackagePrerm, LiftsTheBlocksAfterStoppingTheAgent) {
  const PrermCase& c = GetParam();
  TempDir d;
  const std::string calls = d.path + "/calls";
  write_file(d.path + "/deb-systemd-invoke", "#!/bin/sh\necho \"deb-systemd-invoke $*\" >> '" + calls + "'\n", 0755);
  write_file(d.path + "/corvane-agent",
             "#!/bin/sh\necho \"corvane-agent $*\" >> '" + calls + "'\n[ \"$1\" = unblock ] && exit " +
                 std::to_string(c.unblock_exit) + "\nexit 0\n",
             0755);
  auto r = run_program({"/usr/bin/env", "-i", "PATH=" + d.path, "/bin/sh", std::string(CORVANE_PACKAGING_DIR) + "/prerm",
                        c.action, "0.1.0"},
                       20000, true);
  EXPECT_EQ(r.exit_code, c.want_exit) << r.out;
  EXPECT_EQ(read_file(calls), c.want_calls);
  if (c.want_exit != 0) {
    EXPECT_NE(r.out.find("corvane-agent unblock"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Package, PackagePrerm,
    ::testing::Values(
        PrermCase{"Remove", "remove", 0, 0,
                  "deb-systemd-invoke stop corvane-agent.service\ncorvane-agent unblock\ncorvane-agent uninstall\n"},
        PrermCase{"RemoveWhenUnblockFails", "remove", 1, 1,
                  "deb-systemd-invoke stop corvane-agent.service\ncorvane-agent unblock\n"},
        PrermCase{"UpgradeKeepsTheBlocks", "upgrade", 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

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
