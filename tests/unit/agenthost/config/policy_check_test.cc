// Policy texts and the policy store judged as the plug-in would take them.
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

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/config/policy_check.h"
#include "tests/unit/policy/policy_cases.h"

namespace {

// Succeeds when at least one entry contains the part as a substring, so a test can quote a piece
// of a warning instead of its full wording. An empty list gives false.
bool has(const std::vector<std::string>& v, const std::string& part) {
  for (const auto& s : v)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

class PolicyText : public ::testing::TestWithParam<policy_cases::Case> {};

TEST_P(PolicyText, IsJudgedAsThePlugInWouldTakeIt) {
  const policy_cases::Case& c = GetParam();
  corvane::TextVerdict v = corvane::check_policy_text(c.text);
  EXPECT_EQ(v.code, c.code) << v.reason;
  // What says means depends on the code. For a rejected text it is part of the reason; for an
  // accepted one it is part of an expected warning, and an empty says demands that there be no
  // warnings at all.
  if (c.code != 0) EXPECT_NE(v.reason.find(c.says), std::string::npos) << v.reason;
  else if (*c.says) EXPECT_TRUE(has(v.warnings, c.says)) << ::testing::PrintToString(v.warnings);
  else EXPECT_TRUE(v.warnings.empty()) << ::testing::PrintToString(v.warnings);
}

// The case name becomes the test name, so it has to be unique and made of characters that gtest
// accepts in a name.
INSTANTIATE_TEST_SUITE_P(Texts, PolicyText, ::testing::ValuesIn(policy_cases::all()),
                         [](const auto& info) { return std::string(info.param.name); });

// The keyword texts stand for fixed texts, whatever their letter case.
TEST(PolicyKeyword, ExpandsInAnyCase) {
  EXPECT_EQ(corvane::expand_policy_keyword("SuPeR"), "net=othernet,block=card,audit=no,pop=once");
  EXPECT_EQ(corvane::expand_policy_keyword("qvt"), "net=othernet,block=card,audit=no,pop=once");
  EXPECT_EQ(corvane::expand_policy_keyword("HWRM"), "net=internet,block=card,audit=yes_try,pop=always");
  // A text that is no keyword comes back unchanged.
  EXPECT_EQ(corvane::expand_policy_keyword("net=internet"), "net=internet");
  EXPECT_EQ(corvane::check_policy_text(corvane::expand_policy_keyword("SuPeR")).code, 0);
}

// A failed read is recorded without stopping the test, since a function that returns a value
// cannot use ASSERT; the caller then goes on with whatever c holds.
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
  // A match at position 0 means that the error starts with this text; the reason may follow it.
  EXPECT_EQ(v.error.rfind("p.toml:10: policy \"typo\" would be rejected (-4)", 0), 0u) << v.error;
  EXPECT_TRUE(has(v.warnings, "p.toml:5: policy \"skipped\" lists function 32768 with type 2")) << v.warnings[0];
}

TEST(PolicyStore, TheFirstTakenTextIsInForceAndCarriesItsWarnings) {
  // The second text is garbage and the third would warn, yet neither may show in the verdict,
  // because the first entry of type 3 is already taken.
  const auto c = parse(entry("first", "3", "hwrm") + entry("never_read", "3", "garbage") +
                       entry("warned", "3", "net=internet,block=blah,audit=no,pop=once"));
  corvane::PolicyVerdict v = corvane::check_policies(c, "p.toml");
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.policy_id, "first");
  // The verdict carries the expanded text, not the keyword hwrm.
  EXPECT_EQ(v.text, "net=internet,block=card,audit=yes_try,pop=always");
  EXPECT_TRUE(v.warnings.empty());

  // Alone in the file, the same entry is now the one in force, so its warning must appear.
  const auto w = parse(entry("warned", "3", "net=internet,block=blah,audit=no,pop=once"));
  v = corvane::check_policies(w, "p.toml");
  EXPECT_TRUE(v.ok);
  EXPECT_TRUE(has(v.warnings, "p.toml:5: policy \"warned\": block=blah")) << ::testing::PrintToString(v.warnings);

  // A configuration without policies is accepted, but has_policy is false and a warning says so.
  v = corvane::check_policies(parse("heartbeat_seconds = 5\n"), "p.toml");
  EXPECT_TRUE(v.ok);
  EXPECT_FALSE(v.has_policy);
  EXPECT_TRUE(has(v.warnings, "no policy lists function 32768"));
}

}  // namespace
