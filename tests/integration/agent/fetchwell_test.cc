// The downloader against a loopback server, checked against curl itself with the same
// command line on the same URLs: the same exit code and the same output bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using corvane_test::Child;
using corvane_test::run_program;

// Keeps a file that was never created apart from an empty one: both have no bytes, and only exists
// tells them apart.
struct Output {
  bool exists = false;
  std::string bytes;
};

Output read_output(const std::string& path) {
  Output o;
  std::ifstream in(path, std::ios::binary);
  if (!in) return o;
  o.exists = true;
  std::stringstream ss;
  // For an empty file this inserts nothing and sets failbit on ss, but str() still gives "", so
  // the result is exists with no bytes.
  ss << in.rdbuf();
  o.bytes = ss.str();
  return o;
}

// Nothing holds the port after the return, so ask for it just before use.
int closed_port() {
  int port = 0;
  ::close(corvane_test::loopback_socket(false, port));  // nobody listens there now
  return port;
}

struct FetchCase {
  const char* name;
  const char* path;               // on the fixture server; "" for the closed port
  std::vector<std::string> opts;  // before --output/--url
  int expected_exit;
};
// Cases show by name in test listings.
inline void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

// Five waits of 10 s would outlast the 30 s a run gets in SameExitCodeAndSameBytes, so a case
// there may use these options only if its failure is not retried, as with a 404 or a refused
// connection.
const std::vector<std::string> kPlugin = {"-f", "--retry", "5", "--retry-delay", "10"};

// The codes are curl's: 22 an HTTP error under -f, 7 no connection, 28 a time-out, 2 a bad command
// line, 63 a page over the size limit. The stall case takes about 3 s: two tries of 1 s with a 1 s
// wait between.
const FetchCase kCases[] = {
    {"page", "/ok", kPlugin, 0},
    {"empty_page", "/empty", kPlugin, 0},
    {"not_found_fails", "/missing", kPlugin, 22},
    {"not_found_without_fail", "/missing", {"--retry", "5", "--retry-delay", "10"}, 0},
    {"refused", "", kPlugin, 7},
    {"stall_times_out", "/stall", {"-f", "--retry", "1", "--retry-delay", "1", "--max-time", "1"}, 28},
    {"busy_retried_then_fails", "/busy", {"-f", "--retry", "1", "--retry-delay", "1"}, 22},
    {"unknown_option", "/ok", {"--bogus-option"}, 2},
    {"announced_page_over_size_cap", "/big", {"-f", "--max-filesize", "1000"}, 63},
    {"retry_after_past_retry_time", "/retry-after", {"-f", "--retry", "5", "--retry-max-time", "2"}, 22},
};

class FetchwellVsCurl : public ::testing::TestWithParam<FetchCase> {
 protected:
  // Runs once for each suite, FetchwellCaps included, since it inherits this. A failed start only
  // leaves s_base empty; each SetUp turns that into a failure.
  static void SetUpTestSuite() {
    s_server = new Child;
    if (s_server->start({"/usr/bin/python3", CORVANE_HTTP_FIXTURE})) {
      std::string line = s_server->first_line(10000);
      if (line.rfind("listening on ", 0) == 0) s_base = "http://" + line.substr(13);
    }
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
    // Otherwise the next suite would pass its s_base check with the old address even if its own
    // server did not start.
    s_base.clear();
  }
  void SetUp() override {
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs curl to compare with";
    ASSERT_FALSE(s_base.empty()) << "the loopback HTTP fixture did not start";
    ASSERT_NE(::mkdtemp(m_dir), nullptr);
  }
  void TearDown() override {
    // rmdir takes only an empty folder, so both outputs go first; one that was never written is no
    // error here.
    std::remove((std::string(m_dir) + "/curl.out").c_str());
    std::remove((std::string(m_dir) + "/fetchwell.out").c_str());
    ::rmdir(m_dir);
  }

  static Child* s_server;
  static std::string s_base;
  // An array, not a literal, because mkdtemp writes the real name over the X's; every test has its
  // own fixture object and so a fresh template.
  char m_dir[64] = "/tmp/corvane-fetch-XXXXXX";
};

Child* FetchwellVsCurl::s_server = nullptr;
std::string FetchwellVsCurl::s_base;

TEST_P(FetchwellVsCurl, SameExitCodeAndSameBytes) {
  const FetchCase& c = GetParam();
  const std::string url = *c.path ? s_base + c.path : "http://127.0.0.1:" + std::to_string(closed_port()) + "/ok";
  auto run = [&](const std::string& program, const std::string& out) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.opts.begin(), c.opts.end());
    argv.insert(argv.end(), {"--output", out, "--url", url});
    return run_program(argv, 30000).exit_code;
  };
  const std::string curl_out = std::string(m_dir) + "/curl.out";
  const std::string fw_out = std::string(m_dir) + "/fetchwell.out";
  const int curl_rc = run("/usr/bin/curl", curl_out);
  const int fw_rc = run(CORVANE_FETCHWELL, fw_out);
  // Checked apart from the comparison below, so that a curl with other behaviour is not mistaken
  // for a fault in Fetchwell.
  EXPECT_EQ(curl_rc, c.expected_exit) << "curl itself behaves otherwise than this case expects";
  EXPECT_EQ(fw_rc, curl_rc);
  Output a = read_output(curl_out), b = read_output(fw_out);
  EXPECT_EQ(b.exists, a.exists);
  // A plain bool, so that a mismatch prints the two sizes and not whole pages.
  EXPECT_TRUE(b.bytes == a.bytes) << "output differs: " << b.bytes.size() << " bytes vs curl's " << a.bytes.size();
}

INSTANTIATE_TEST_SUITE_P(Urls, FetchwellVsCurl, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a server can do to hold the downloader, and the bound that stops it: with the
// plug-in's own command line (no caps of its own) the defaults must hold. The runs are
// killed after 20 s, so a missing bound shows as exit -1.
const FetchCase kCaps[] = {
    {"huge_page_default_cap", "/big", kPlugin, 63},
    {"endless_page_default_cap", "/endless", kPlugin, 63},
    {"hour_of_retry_after_default_cap", "/retry-after", kPlugin, 22},
    {"stalls_end_at_retry_time", "/stall", {"-f", "--retry", "5", "--retry-delay", "10", "--max-time", "1",
                                             "--retry-max-time", "2"}, 28},
};

// Shares the server handling but not the per-test setup: these cases run without curl, and m_dir
// is never made, so TearDown has nothing to remove.
class FetchwellCaps : public FetchwellVsCurl {
 protected:
  void SetUp() override {
    ASSERT_FALSE(s_base.empty()) << "the loopback HTTP fixture did not start";
  }
  void TearDown() override {}
};

// Without the retry-time bound the stalling case would need six tries of 1 s and five waits of 10
// s, about 55 s, and be killed at 20 s.
TEST_P(FetchwellCaps, EndsWithCurlsCode) {
  const FetchCase& c = GetParam();
  char dir[] = "/tmp/corvane-fetch-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/page";
  std::vector<std::string> argv = {CORVANE_FETCHWELL};
  argv.insert(argv.end(), c.opts.begin(), c.opts.end());
  argv.insert(argv.end(), {"--output", out, "--url", s_base + c.path});
  EXPECT_EQ(run_program(argv, 20000).exit_code, c.expected_exit);
  struct stat st{};
  // No file at all is accepted too; one of exactly 1048576 bytes still passes.
  if (::stat(out.c_str(), &st) == 0) {
    EXPECT_LE(st.st_size, 1 << 20) << "more than the cap was written";
  }
  std::remove(out.c_str());
  ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Servers, FetchwellCaps, ::testing::ValuesIn(kCaps),
                         [](const auto& info) { return std::string(info.param.name); });

// Exit code 1 is curl's for an unsupported protocol.
TEST(Fetchwell, TakesOnlyHttpAndHttps) {
  char dir[] = "/tmp/corvane-fetch-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/x";
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    EXPECT_EQ(run_program({CORVANE_FETCHWELL, "-f", "--output", out, "--url", url}).exit_code, 1) << url;
    // Beyond the exit code, a refused URL must not even create the output; the rmdir below also
    // relies on the folder being empty.
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << url;
  }
  ::rmdir(dir);
}

}  // namespace
