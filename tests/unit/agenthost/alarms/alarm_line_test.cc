// The alarm log's lines: what the agent writes, `status` reads back as it was said.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "runtime/agenthost/alarms/alarm_line.h"
#include "runtime/agenthost/service/log.h"

namespace {

using corvane::AlarmRecord;
using corvane::decode_alarm_line;
using corvane::encode_alarm_line;

// A whole second of local time: the line keeps no fraction.
std::int64_t local_ms(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

void expect_same(const AlarmRecord& want, const AlarmRecord& got, const std::string& line) {
  EXPECT_EQ(got.at_ms, want.at_ms) << line;
  EXPECT_EQ(got.kind, want.kind) << line;
  EXPECT_EQ(got.title, want.title) << line;
  EXPECT_EQ(got.message, want.message) << line;
  EXPECT_EQ(got.notice, want.notice) << line;
  EXPECT_EQ(got.repop, want.repop) << line;
  EXPECT_EQ(got.cannot_close, want.cannot_close) << line;
}

// Texts that look like the line's own fields, quotes, backslashes, other scripts: each
// comes back as it went in. (The reader before this codec took the first four and the
// last wrong.)
TEST(AlarmLine, AwkwardTextsComeBackAsTheyWereSaid) {
  const std::int64_t at = local_ms(2026, 12, 25, 9, 30, 0);
  const struct {
    const char* name;
    AlarmRecord r;
  } cases[] = {
      {"title holding the message's field", {at, "4", "a\" message=\"b", "the message", false, false, false}},
      {"message holding a flag", {at, "5", "", "no repop here", false, false, false}},
      {"notice holding a title field", {at, "5", "", "see title=\"x\" message=\"y\"", true, false, false}},
      {"message holding cannot-close", {at, "6", "T", "it says cannot-close ", false, true, false}},
      {"quotes and backslashes", {at, "4", "C:\\Program Files\\", "\"quoted\" \\\" end\\", false, true, true}},
      {"non-ASCII", {at, "6", "Zugriff verweigert – 外部", "Ce poste a joint l’Internet ✓", false, false, true}},
      {"empty texts", {at, "5", "", "", false, false, false}},
      {"a kind with a space", {at, "a b", "t", "m", false, true, false}},
  };
  for (const auto& c : cases) {
    const std::string line = encode_alarm_line(c.r);
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    const auto got = decode_alarm_line(line);
    ASSERT_TRUE(got) << c.name << ": " << line;
    expect_same(c.r, *got, c.name + std::string(": ") + line);
  }
}

// A line break parts two sentences, as in every log line of the agent: the line stays one.
TEST(AlarmLine, LineBreaksAndControlsComeBackAsTheLogWritesThem) {
  AlarmRecord r{local_ms(2026, 1, 2, 3, 4, 5), "4", "two\nlines", "one\r\ntwo\tthree\n", false, false, false};
  const std::string line = encode_alarm_line(r);
  EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos) << line;
  const auto got = decode_alarm_line(line);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "two; lines");
  EXPECT_EQ(got->message, "one; two three");
}

// Plain texts are written as the agent always wrote them, and the lines already in the
// alarm logs of installed agents (no escapes, a quote left as it was) still read.
TEST(AlarmLine, LinesOfEarlierAgentsStillRead) {
  const std::int64_t at = local_ms(2026, 12, 25, 9, 30, 0);
  EXPECT_EQ(encode_alarm_line({at, "4", "Outreach", "This computer reached the Internet.", false, true, false}),
            "2026-12-25 09:30:00 ALARM kind=4 repop title=\"Outreach\" message=\"This computer reached the Internet.\"");
  EXPECT_EQ(encode_alarm_line({at, "5", "", "The network has been restored", true, false, false}),
            "2026-12-25 09:30:00 NOTICE kind=5 message=\"The network has been restored\"");
  const struct {
    const char* line;
    AlarmRecord want;
  } cases[] = {
      {"2026-12-25 09:30:00 ALARM kind=6 cannot-close title=\"Outreach\" message=\"He said \"stop\" twice\"",
       {at, "6", "Outreach", "He said \"stop\" twice", false, false, true}},
      {"2026-12-25 09:30:00 ALARM kind=4 title=\"A \"B\"\" message=\"C:\\temp\"", {at, "4", "A \"B\"", "C:\\temp", false, false, false}},
      {"2026-12-25 09:30:00 NOTICE kind=5 message=\"restored\"", {at, "5", "", "restored", true, false, false}},
      {"2026-12-25 09:30:00 NOTICE kind=5 message=\"a\" title=\"b\" message=\"c\"",
       {at, "5", "", "a\" title=\"b\" message=\"c", true, false, false}},
      {"2026-13-45 09:30:00 NOTICE kind=5 message=\"bad time\"", {-1, "5", "", "bad time", true, false, false}},
  };
  for (const auto& c : cases) {
    const auto got = decode_alarm_line(c.line);
    ASSERT_TRUE(got) << c.line;
    expect_same(c.want, *got, c.line);
  }
  for (const char* not_one : {"", "2026-12-25 09:30:00", "2026-12-25 09:30:00 started as pid 7",
                              "2026-12-25 09:30:00 ALARMS kind=4 message=\"x\""})
    EXPECT_FALSE(decode_alarm_line(not_one)) << not_one;
}

}  // namespace
