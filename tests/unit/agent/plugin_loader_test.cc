// The loader takes a library with all five exports and refuses, naming it, one that lacks one,
// or a file that is no sound library of this machine; what runs is a sealed copy of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/plugin_loader.h"

namespace {

TEST(PluginLoader, ResolvesAllFiveExports) {
  corvane::Plugin p;
  std::string why;
  ASSERT_TRUE(corvane::load_plugin(CORVANE_FULL_PLUGIN, p, why)) << why;
  char16_t a[corvane::kNameUnits] = {0}, b[corvane::kNameUnits] = {0};
  EXPECT_EQ(p.init(a, b, 0), 0);
  EXPECT_EQ(a[0], u'F');
  EXPECT_EQ(p.heartbeat(), 7);  // the library's own function, not another's
  EXPECT_NE(p.init2, nullptr);
  EXPECT_NE(p.set_config, nullptr);
  EXPECT_NE(p.uninstall, nullptr);
}

struct RefusedCase {
  const char* name;
  std::string path;
  const char* reason;
};
// Cases show by name in test listings.
inline void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class PluginLoaderRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PluginLoaderRefuses, WithAClearMessage) {
  corvane::Plugin p;
  std::string why;
  EXPECT_FALSE(corvane::load_plugin(GetParam().path, p, why));
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
  EXPECT_EQ(p.handle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginLoaderRefuses,
    ::testing::Values(RefusedCase{"missing_export", CORVANE_PARTIAL_PLUGIN, "lacks the export(s) vtplUninstall"},
                      RefusedCase{"relative_path", "libvtpl050Palisade.so", "not absolute"},
                      RefusedCase{"no_file", "/nonexistent/libx.so", "No such file"},
                      RefusedCase{"not_a_library", CORVANE_SAMPLE_CONFIG, "is not an ELF file"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PluginCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-loader-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    path = m_dir + "/plugin.so";
    whole = bytes_of(CORVANE_FULL_PLUGIN);
    ASSERT_GT(whole.size(), 8192u);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  void put(const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  std::string m_dir, path, whole;
};

// A copy cut short (a copy not finished when it was renamed into place) would be mapped past
// its end and kill the process with SIGBUS at the first call: it is refused instead.
TEST_F(PluginCopy, ACopyCutShortOrNoLibraryIsRefusedWithTheReason) {
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "is empty"}, {3, "is not an ELF file"}, {40, "is not an ELF file"},
      {100, "is cut short or damaged: its program headers are not within the file"}, {whole.size() / 2, "is cut short or damaged: its segment"},
      {whole.size() - 1, "is cut short or damaged: its section headers"}};
  for (const auto& [size, says] : cases) {
    put(whole.substr(0, size));
    corvane::Plugin p;
    std::string why;
    EXPECT_FALSE(corvane::load_plugin(path, p, why)) << size;
    EXPECT_NE(why.find("plug-in " + path + " " + says), std::string::npos) << size << ": " << why;
  }
  std::string exe = bytes_of("/proc/self/exe");
  exe[16] = 2;  // ET_EXEC
  put(exe);
  corvane::Plugin p;
  std::string why;
  EXPECT_FALSE(corvane::load_plugin(path, p, why));
  EXPECT_NE(why.find("is not a shared library"), std::string::npos) << why;
}

// The file rewritten in place (as cp does: truncated, then written) while it runs: the
// running code is a sealed copy and goes on; the difference can be told.
TEST_F(PluginCopy, RewritingTheFileInPlaceCannotTouchTheCodeThatRuns) {
  put(whole);
  corvane::Plugin p;
  std::string why;
  ASSERT_TRUE(corvane::load_plugin(path, p, why)) << why;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(corvane::plugin_file_differs(p, fd));
  put("not a plug-in any more\n");
  EXPECT_EQ(p.heartbeat(), 7);
  EXPECT_TRUE(corvane::plugin_file_differs(p, fd));
  std::string changed = whole;
  changed[changed.size() / 2] ^= 1;
  put(changed);
  EXPECT_TRUE(corvane::plugin_file_differs(p, fd));
  put(whole);
  EXPECT_FALSE(corvane::plugin_file_differs(p, fd));
  ::close(fd);
  // Nobody can write the copy that runs, not even through its descriptor.
  EXPECT_LT(::pwrite(p.image_fd, "x", 1, 0), 0);
  EXPECT_EQ(errno, EPERM);
}

// The plug-in's own libraries (found from its run path) are walked as the plug-in is: a
// folder of theirs opened to others, a library others may write or a user's library in its
// place is refused before anything of it is loaded, naming the file. Each load runs in a
// child of its own: a library once loaded would be taken again by its name.
class PluginLibraries : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 65534;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the libraries must be root's, and the attacker is another user";
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directory(m_dir);
    ::chmod(m_dir.c_str(), 0755);
    std::filesystem::copy_file(CORVANE_NEEDY_PLUGIN, m_plugin);
    std::filesystem::copy_file(CORVANE_NEEDY_LIBRARY, m_lib);
    ::chmod(m_lib.c_str(), 0644);
  }
  void TearDown() override {
    std::filesystem::remove_all(m_dir);
    std::filesystem::remove(m_marker);
  }
  // Loads the plug-in in a child: whether it loaded, why not, and what the library noted.
  bool load(std::string& why, std::string& marker) {
    std::filesystem::remove(m_marker);
    const std::string out = m_marker + ".why";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("CORVANE_TEST_LIBRARY_MARKER", m_marker.c_str(), 1);
      corvane::Plugin p;
      std::string w;
      const bool ok = corvane::load_plugin(m_plugin, p, w);
      std::ofstream(out) << w;
      ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    why = bytes_of(out);
    marker = bytes_of(m_marker);
    std::filesystem::remove(out);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  // The user's own copy of the library, put in its place through the folder.
  void users_library_in_place() {
    const std::string theirs = m_dir + "/theirs.so";
    std::filesystem::copy_file(m_lib, theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::rename(theirs.c_str(), m_lib.c_str()), 0);
  }
  const std::string m_dir = CORVANE_NEEDY_PLUGIN_DIR;
  const std::string m_plugin = m_dir + "/libvtplneedy.so", m_lib = m_dir + "/libcorvane_test_netstat.so";
  const std::string m_marker = std::string(CORVANE_NEEDY_PLUGIN_DIR) + "-marker";
};

TEST_F(PluginLibraries, ALibraryOthersCouldChangeIsRefusedBeforeItLoads) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the folder opened to others, the user's library in place",
       [&] {
         ::chmod(m_dir.c_str(), 0777);
         users_library_in_place();
       },
       "needs " + m_lib + ", refused: folder " + m_dir + " must be writable by root only (mode 0777)"},
      {"the user's library in a folder of root's", [&] {
         ::chmod(m_dir.c_str(), 0755);
         users_library_in_place();
       }, "needs " + m_lib + ", refused: " + m_lib + " must belong to root (it belongs to uid 65534)"},
      {"root's library that others may write", [&] {
         ASSERT_EQ(::chown(m_lib.c_str(), 0, 0), 0);
         ::chmod(m_lib.c_str(), 0666);
       }, "needs " + m_lib + ", refused: " + m_lib + " must be writable by root only (mode 0666)"},
  };
  for (const Case& c : cases) {
    c.make();
    std::string why, marker;
    EXPECT_FALSE(load(why, marker)) << c.name;
    EXPECT_NE(why.find("plug-in library refused: " + m_plugin + " " + c.says), std::string::npos)
        << c.name << ": " << why;
    EXPECT_EQ(marker, "") << c.name << ": the library's code ran";
  }
  ::chmod(m_lib.c_str(), 0644);
  std::string why, marker;
  EXPECT_TRUE(load(why, marker)) << why;
  EXPECT_EQ(marker, "loaded as uid 0\n") << "the sound library was not the one loaded";
}

}  // namespace
