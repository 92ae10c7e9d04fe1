// The online check and report delivery read the server's answer: the right status is
// taken, and a refusal's reason reaches the log as one short printable line.
#include <string>

#include <gtest/gtest.h>

#include "runtime/agenthost/server/answer.h"

namespace {

using corvane::MgmtReply;

struct Case {
  const char* name;
  MgmtReply reply;
  bool online, report;
  std::string why;  // of a refused report
};

class AnswerTest : public ::testing::TestWithParam<Case> {};

TEST_P(AnswerTest, StatusDecidesAndTheReasonIsKeptSafe) {
  const Case& c = GetParam();
  corvane::MgmtAnswer online = corvane::read_online_answer(c.reply);
  corvane::MgmtAnswer report = corvane::read_report_answer(c.reply);
  EXPECT_EQ(online.ok, c.online);
  EXPECT_EQ(report.ok, c.report);
  EXPECT_EQ(report.why, c.why);
  EXPECT_EQ(online.why.empty(), online.ok);
}

const std::string kLong(500, 'x');

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        Case{"online", {200, "online\n", ""}, true, true, ""},
        Case{"stored", {201, "{\"stored\": 3}", ""}, false, true, ""},
        Case{"refused_with_reason", {503, "{\"error\":\"not taking reports\"}", ""}, false, false,
             "HTTP 503: not taking reports"},
        Case{"reason_spaced", {400, "{ \"error\" : \"no records\" }", ""}, false, false,
             "HTTP 400: no records"},
        Case{"plain_text_first_line", {502, "Bad Gateway\r\n<html>", ""}, false, false,
             "HTTP 502: Bad Gateway"},
        Case{"no_body", {404, "", ""}, false, false, "HTTP 404"},
        // The server cannot write lines of its own into the log, nor flood it.
        Case{"control_characters", {500, "{\"error\":\"a\\u001b[2J\tb\x1b\x7f\"}", ""}, false, false,
             "HTTP 500: a\\u001b[2J?b??"},
        Case{"newline_in_reason", {500, "line one\nfake log line", ""}, false, false,
             "HTTP 500: line one"},
        Case{"long_reason", {500, kLong, ""}, false, false,
             "HTTP 500: " + kLong.substr(0, corvane::kMaxAnswerReason)},
        Case{"no_answer", {0, "", "Connection refused"}, false, false, "Connection refused"},
        Case{"no_answer_unexplained", {0, "", ""}, false, false,
             "no answer from the management server"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
