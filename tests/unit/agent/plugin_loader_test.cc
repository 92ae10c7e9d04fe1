// The loader takes a library with all five exports and refuses, naming it, one that lacks one,
// or a file that is no sound library of this machine; what runs is a sealed copy of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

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

}  // namespace
