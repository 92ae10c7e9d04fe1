// The alarm state: which pop-ups show, which show again on the re-pop period, which are
// marked as not closable, and when a kind is withdrawn.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/agenthost/alarms/center.h"
#include "runtime/agenthost/alarms/sinks.h"

namespace {

using corvane::AlarmCenter;
using corvane::AlarmRecord;

// In milliseconds, as are all times here. They are passed in by the tests, so no test waits for a
// real clock.
constexpr std::int64_t kPeriod = 60000;

struct Fixture : ::testing::Test {
  AlarmCenter center{kPeriod};
  // Every show in order, first pops and re-pops alike.
  std::vector<AlarmRecord> shown;
  void SetUp() override {
    center.add_sink([this](const AlarmRecord& r) { shown.push_back(r); });
  }
};

using AlarmState = Fixture;

// The three ways the plug-in pops an alarm, and what follows over time.
struct PopCase {
  const char* name;
  const char* setup;  // "", "repop" or "cannot_close", applied to the kind before the pop
  const char* kind;
  // A re-popping kind gives the first show plus one for each of three periods, so 4; the others
  // stay at 1.
  int shows_after_three_periods;  // including the first
  bool cannot_close;
};
// Cases show by name in test listings.
inline void PrintTo(const PopCase& c, std::ostream* os) { *os << c.name; }

class AlarmPop : public AlarmState, public ::testing::WithParamInterface<PopCase> {};

TEST_P(AlarmPop, ShowsAsItsKindSays) {
  const PopCase& c = GetParam();
  // The marks go on before the pop, because the first show already carries cannot_close.
  if (std::string(c.setup) == "repop") center.set_repop(0, c.kind);
  if (std::string(c.setup) == "cannot_close") center.set_cannot_close(c.kind);
  center.pop_alarm(1000, "msg", "title", c.kind);
  center.tick(1000 + kPeriod - 1);  // not yet due
  // With the pop at 1000, the early tick is at 60999 and these are at 61000, 121000 and 181000.
  for (int i = 1; i <= 3; ++i) center.tick(1000 + i * kPeriod);
  // Fatal on a mismatch, since shown[0] is read next.
  ASSERT_EQ(static_cast<int>(shown.size()), c.shows_after_three_periods);
  EXPECT_FALSE(shown[0].repop);
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_TRUE(shown[i].repop);
    EXPECT_EQ(shown[i].message, "msg");
    EXPECT_EQ(shown[i].title, "title");
  }
  EXPECT_EQ(shown[0].cannot_close, c.cannot_close);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AlarmPop,
                         ::testing::Values(PopCase{"once", "", "5", 1, false},
                                           PopCase{"repeat", "repop", "4", 4, false},
                                           PopCase{"always", "cannot_close", "6", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlarmState, CancelledRepopShowsNoMore) {
  center.set_repop(0, "4");
  center.pop_alarm(0, "m", "t", "4");
  EXPECT_EQ(center.tick(kPeriod), 1);
  center.cancel_repop("4");
  EXPECT_FALSE(center.repops("4"));
  EXPECT_EQ(center.tick(10 * kPeriod), 0);
  // -1 means that nothing is waiting to be shown.
  EXPECT_EQ(center.next_due_ms(), -1);
  // A new alarm of the kind after the cancel shows once only.
  center.pop_alarm(11 * kPeriod, "m2", "t", "4");
  // The cancel took the mark off the kind, not just the waiting alarm, so m2 does not repeat. The
  // three shows are the first pop, its one re-pop and m2.
  EXPECT_EQ(center.tick(20 * kPeriod), 0);
  EXPECT_EQ(shown.size(), 3u);
}

TEST_F(AlarmState, RepopSetAfterThePopStartsFromThen) {
  center.pop_alarm(0, "m", "t", "4");
  center.set_repop(5000, "4");
  // Counted from set_repop and not from the pop: 5000 + 60000 = 65000, so the tick at 60000 shows
  // nothing.
  EXPECT_EQ(center.next_due_ms(), 5000 + kPeriod);
  EXPECT_EQ(center.tick(kPeriod), 0);
  EXPECT_EQ(center.tick(5000 + kPeriod), 1);
}

TEST_F(AlarmState, ALaterAlarmOfARepoppingKindReplacesTheEarlier) {
  center.set_repop(0, "4");
  center.pop_alarm(0, "first", "t", "4");
  center.pop_alarm(10, "second", "t", "4");
  center.tick(10 + kPeriod);
  // Two pops and a single re-pop. Had the first alarm kept its own turn, due at 60000, the tick at
  // 60010 would have made it four.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].message, "second");
}

TEST_F(AlarmState, AClockJumpShowsOnceNotOncePerMissedPeriod) {
  center.set_repop(0, "4");
  center.pop_alarm(0, "m", "t", "4");
  EXPECT_EQ(center.tick(100 * kPeriod), 1);
  // The next turn counts from the late tick, not from the missed due time: 6000000 + 60000 =
  // 6060000.
  EXPECT_EQ(center.next_due_ms(), 101 * kPeriod);
}

TEST_F(AlarmState, CanCloseAgainClearsTheMarkOnLaterShows) {
  center.set_cannot_close("6");
  center.set_repop(0, "6");
  center.pop_alarm(0, "m", "t", "6");
  EXPECT_TRUE(center.cannot_close("6"));
  center.set_can_close("6");
  EXPECT_FALSE(center.cannot_close("6"));
  // The re-pop takes the mark as it stands now, not as it was at the pop. Clearing it leaves the
  // re-popping itself alone.
  center.tick(kPeriod);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].cannot_close);
  EXPECT_FALSE(shown[1].cannot_close);
}

// The end of an alarm is the call that leaves its kind held by neither mark; a kind never
// held, or still re-popping, is not withdrawn.
TEST_F(AlarmState, AKindIsWithdrawnWhenNothingHoldsItAnyMore) {
  std::vector<std::string> withdrawn;
  center.add_withdraw_sink([&withdrawn](const std::string& kind) { withdrawn.push_back(kind); });
  // Neither mark was ever set on this kind, so releasing both must not report a withdrawal.
  center.set_can_close("5");
  center.cancel_repop("5");
  center.set_cannot_close("6");
  center.set_repop(0, "6");
  center.pop_alarm(0, "m", "t", "6");
  // One mark is gone, but the re-pop mark still holds the kind.
  center.set_can_close("6");
  EXPECT_TRUE(withdrawn.empty());
  // The first call releases the last mark and withdraws the kind; the repeat finds nothing held,
  // so the sink hears of it once.
  center.cancel_repop("6");
  center.cancel_repop("6");
  EXPECT_EQ(withdrawn, std::vector<std::string>{"6"});
}

TEST_F(AlarmState, NoticesShowOnceAndAreKeptAmongTheRecent) {
  // The re-pop mark on the kind must not make a notice repeat, though it would an alarm.
  center.set_repop(0, "5");
  center.pop_notice(0, "restored", "5");
  EXPECT_EQ(center.tick(5 * kPeriod), 0);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].notice);
  EXPECT_EQ(center.recent().size(), 1u);
}

TEST(AlarmLog, WritesOneLinePerAlarmEvenForMultiLineTexts) {
  char dir[] = "/tmp/corvane-alarm-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/alarms.log";
  {
    // Scoped so that the center and its sinks are gone before the file is read back.
    AlarmCenter center(kPeriod);
    ASSERT_TRUE(corvane::add_alarm_log_sink(center, path));
    center.pop_alarm(0, "line one\nline two", "Title", "4");
    center.pop_notice(0, "restored", "5");
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Two entries with three lines of text between them: the break inside the alarm must become "; "
  // or there would be a third line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ALARM kind=4"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("line one; line two"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("NOTICE kind=5"), std::string::npos) << lines[1];
  // The file goes first, since rmdir removes only an empty folder.
  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
