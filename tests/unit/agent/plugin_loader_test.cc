// The loader takes a library with all five exports and refuses, naming it, one that lacks one.
#include <gtest/gtest.h>

#include <ostream>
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
                      RefusedCase{"not_a_library", CORVANE_SAMPLE_CONFIG, "cannot be loaded"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
