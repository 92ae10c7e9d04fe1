// The request corvane-agent test-incident leaves for the running agent: taken only from a
// regular file of root's that nobody else may write, with a well-formed id, and read once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/agenthost/test_incident.h"

namespace {

// One request file as it is laid down, with its text, mode, owner and whether it is reached
// through a link, and the outcome expected of it.
struct RequestCase {
  const char* name;
  const char* text;
  mode_t mode;
  uid_t owner;
  bool symlink;
  const char* refusal;  // a part of why; empty: taken
};
// Makes gtest name the case in its messages instead of dumping the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
class TestRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(TestRequest, IsTakenOnlyThroughItsChecks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the request is taken only from a file of root's";
  const RequestCase& c = GetParam();
  char tmpl[] = "/tmp/corvane-request-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/" + corvane::kTestRequestName;
  // For a link the request itself lies beside it and is in good order, so the link is the sole
  // ground for refusal.
  const std::string target = c.symlink ? dir + "/elsewhere" : path;
  std::ofstream(target) << c.text;
  // Set outright because the mode a stream creates a file with depends on the umask.
  ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
  ASSERT_EQ(::chown(target.c_str(), c.owner, 0), 0);
  if (c.symlink) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  }
  std::string why;
  const auto got = corvane::take_test_request(dir, &why);
  if (*c.refusal) {
    EXPECT_FALSE(got.has_value());
    EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
  } else {
    ASSERT_TRUE(got.has_value()) << why;
    EXPECT_EQ(got->id, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(got->sudo_user, "alice");
  }
  // Looked at once, whatever it held.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // The first call removed the request, taken or refused, so a second one has nothing to give
  // back.
  EXPECT_FALSE(corvane::take_test_request(dir, &why).has_value());
  EXPECT_EQ(why, "");
  std::filesystem::remove_all(dir);
}

// An id of exactly 32 hexadecimal digits, the form the check asks for.
constexpr const char* kGood = R"({"id": "0123456789abcdef0123456789abcdef", "sudo_user": "alice"})";

// Each refused row differs from Root in one respect only, so its reason can come from no other
// check. The link's reason is the system's text for ELOOP, which an open that will not follow
// links gives.
INSTANTIATE_TEST_SUITE_P(
    Requests, TestRequest,
    ::testing::Values(RequestCase{"Root", kGood, 0600, 0, false, ""},
                      RequestCase{"AnotherUsers", kGood, 0600, 65534, false, "not root's (uid 65534)"},
                      RequestCase{"WritableByOthers", kGood, 0666, 0, false, "others may write it"},
                      RequestCase{"ALink", kGood, 0600, 0, true, "Too many levels of symbolic links"},
                      RequestCase{"NoId", R"({"id": "../../etc", "sudo_user": "alice"})", 0600, 0, false,
                                  "no request id of 32 hexadecimal digits"},
                      RequestCase{"NotJson", "id=1", 0600, 0, false, "no request id"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
