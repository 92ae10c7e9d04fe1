// The record probe's download through the Linux backend and the real downloader against a
// loopback server: the result code, the URL the server receives, and no file left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/HString.h"
#include "probes/HTestOurJboss.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using corvane_test::Child;

const char* const kPark = "KeshAgentPublicSysParkAll";

struct FetchCase {
  const char* name;
  const char* path;      // appended to the server's address; nullptr: a port nobody listens on
  int expected;          // what fetch_record gives
  const char* received;  // the path as the server must see it; "@ROOT@" stands for the temp root
};

const FetchCase kCases[] = {
    {"record_page", "/one", 1000, "/one"},
    {"other_page", "/other", 0, "/other"},
    {"not_found_fails", "/missing", -1, "/missing"},
    {"refused_port", nullptr, -1, nullptr},
    {"blank", "/one two?a=b c", 1000, "/one%20two?a=b%20c"},
    {"double_quote", "/one?q=\"x\"", 1000, "/one?q=%22x%22"},
    {"backslash", "/one?p=a\\b", 1000, "/one?p=a%5Cb"},
    {"trailing_backslash", "/one?p=a\\", 1000, "/one?p=a%5C"},
    {"quote_then_trailing_backslashes", "/one?p=\"\\\\", 1000, "/one?p=%22%5C%5C"},
    {"fake_output_option", "/one?a=1 --output @ROOT@/stray", 1000, "/one?a=1%20--output%20@ROOT@/stray"},
    {"fake_output_after_quote", "/one?a=1\" --output \"@ROOT@/stray", 1000,
     "/one?a=1%22%20--output%20%22@ROOT@/stray"},
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

std::string with_root(std::string s, const std::string& root) {
  for (auto at = s.find("@ROOT@"); at != std::string::npos; at = s.find("@ROOT@", at + root.size()))
    s.replace(at, 6, root);
  return s;
}

int refused_port() {
  int port = 0;
  ::close(corvane_test::loopback_socket(false, port));
  return port;
}

class FetchRecord : public ::testing::TestWithParam<FetchCase> {
 protected:
  // The Os is installed once per process; each case runs in a process of its own.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/fetch-cmd-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    s_root = tmpl;
    pal::LinuxOsConfig cfg;
    cfg.exe_dir = s_root + "/exe";
    cfg.windows_dir = s_root + "/win";
    cfg.log_dir = s_root + "/log";
    cfg.data_dir = s_root + "/data";
    cfg.registry_path = s_root + "/reg/registry.db";
    std::error_code ec;
    for (const std::string& d : {cfg.exe_dir, cfg.windows_dir + "/" + kPark, cfg.log_dir, cfg.data_dir})
      fs::create_directories(d, ec);
    ::mkdir((s_root + "/reg").c_str(), 0700);
    fs::create_symlink(CORVANE_FETCHWELL, cfg.exe_dir + "/Fetchwell", ec);
    pal::install_os(pal::make_linux_os(cfg).release());

    s_server = new Child;
    if (s_server->start({"/usr/bin/python3", RECORD_FIXTURE})) {
      std::string line = s_server->first_line(10000);
      if (line.rfind("listening on ", 0) == 0) s_base = "http://" + line.substr(13);
    }
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
    std::error_code ec;
    if (!s_root.empty()) fs::remove_all(s_root, ec);
  }
  void SetUp() override {
    ASSERT_FALSE(s_root.empty()) << "no temp folder";
    ASSERT_TRUE(fs::exists(s_root + "/exe/Fetchwell")) << "the downloader is not in place";
    ASSERT_FALSE(s_base.empty()) << "the loopback HTTP fixture did not start";
  }

  // Everything under the root that is neither the downloader, a log, the registry nor one
  // of the folders made above.
  static std::vector<std::string> strays() {
    std::vector<std::string> out;
    const std::vector<std::string> expected = {"exe", "exe/Fetchwell", "win", std::string("win/") + kPark,
                                               "log", "data", "reg"};
    for (auto it = fs::recursive_directory_iterator(s_root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(s_root).string();
      bool known = false;
      for (const auto& e : expected) known = known || rel == e;
      if (!known && rel.rfind("log/", 0) != 0 && rel.rfind("reg/", 0) != 0) out.push_back(rel);
    }
    return out;
  }

  static std::string s_root;
  static std::string s_base;
  static Child* s_server;
};

std::string FetchRecord::s_root;
std::string FetchRecord::s_base;
Child* FetchRecord::s_server = nullptr;

TEST_P(FetchRecord, ResultUrlAndNoFileLeft) {
  const FetchCase& c = GetParam();
  const std::string url = c.path ? s_base + with_root(c.path, s_root)
                                 : "http://127.0.0.1:" + std::to_string(refused_port()) + "/one";
  // Run together in one process, the cases share the folders: look only for new files.
  const std::vector<std::string> before = strays();

  EXPECT_EQ(fetch_record(HString(url)), c.expected) << url;

  if (c.received) {
    EXPECT_EQ(s_server->first_line(5000), "GET " + with_root(c.received, s_root)) << url;
    // One request only: the command line gave the downloader one URL, and a failure under
    // -f is not retried.
    EXPECT_EQ(s_server->first_line(300), "") << url;
  }
  EXPECT_TRUE(fs::is_empty(s_root + "/win/" + kPark)) << "the output file was not deleted";
  EXPECT_FALSE(fs::exists(s_root + "/stray")) << "an option inside the URL was taken";
  EXPECT_EQ(strays(), before) << "files left outside the output folder";
}

INSTANTIATE_TEST_SUITE_P(Urls, FetchRecord, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
