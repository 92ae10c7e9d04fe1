// The drop's time texts, and what an adapter block holds besides the links: the drop put in
// force at the block's first disable run, renewed, said once when it fails, lifted with the
// block and never by a release when no adapter block holds (the IP drop is not its own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/agenthost/protection/adapter_hold.h"
#include "runtime/agenthost/protection/drop.h"

namespace {

TEST(DropTime, NftTimeTextsInSeconds) {
  struct Case {
    const char* text;
    long long seconds;
  } cases[] = {
      {"7h59m58s120ms", 7 * 3600 + 59 * 60 + 59},  // a part of a second counts whole
      {"8h", 28800},
      {"2d3h", 2 * 86400 + 3 * 3600},
      {"59s", 59},
      {"999ms", 1},
      {"0ms", 0},
      {"1m0s0ms", 60},
      {"", -1},
      {"abc", -1},
      {"5x", -1},
      {"h5", -1},
      {"99999999999999s", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(corvane::nft_duration_seconds(c.text), c.seconds) << c.text;
}

TEST(DropTime, TheSwitchMakesNoTableChainOrRule) {
  for (unsigned s : {0u, 28800u})
    for (bool bridge : {false, true}) {
      const std::string b = corvane::gate_batch(s, bridge);
      EXPECT_EQ(b.find("chain"), std::string::npos) << b;
      EXPECT_EQ(b.find("table "), std::string::npos) << b;
      EXPECT_EQ(b.find("bridge") != std::string::npos, bridge) << b;
      EXPECT_EQ(b.find("timeout " + std::to_string(s) + "s") != std::string::npos, s != 0) << b;
    }
}

struct Said {
  corvane::LogLevel level;
  std::string text;
};

class AdapterHoldTest : public ::testing::Test {
 protected:
  std::vector<Said> said;
  std::vector<bool> drops;  // each call: on or off
  int fail_next = 0;        // drop calls that fail
  corvane::AdapterHold hold{
      [this](corvane::LogLevel l, const std::string& t) { said.push_back({l, t}); },
      [this](bool on, std::string* why) {
        drops.push_back(on);
        if (fail_next > 0) {
          --fail_next;
          *why = "Could not process rule: Operation not permitted";
          return -1;
        }
        return 0;
      },
      // Never the machine's links: the watch is not started here (links_down false).
      corvane::AdapterHold::Links{[](std::map<int, std::string>&) { return 0; }, [](int) { return 0; }}};
  int count(corvane::LogLevel l) const {
    int n = 0;
    for (const Said& s : said) n += s.level == l;
    return n;
  }
};

TEST_F(AdapterHoldTest, TheDropHoldsFromTheFirstDisableRunUntilTheBlockEnds) {
  hold.release();  // no adapter block: an IP drop in force is not this one's to lift
  EXPECT_TRUE(drops.empty());
  hold.disable_ran(false);  // a failed run: the drop holds all the same
  hold.disable_ran(false);
  EXPECT_TRUE(hold.holding());
  EXPECT_EQ(drops, std::vector<bool>({true})) << "renewed at every run, not once a minute";
  hold.release();
  EXPECT_EQ(drops, std::vector<bool>({true, false}));
  EXPECT_FALSE(hold.holding());
  hold.release();
  EXPECT_EQ(drops.size(), 2u) << "a second release lifted something";
  EXPECT_EQ(count(corvane::LogLevel::error), 0);
}

TEST_F(AdapterHoldTest, ADropThatFailsIsSaidOnceAndTriedAtEachRunUntilItHolds) {
  fail_next = 3;
  for (int i = 0; i < 4; ++i) hold.disable_ran(false);
  EXPECT_EQ(drops, std::vector<bool>({true, true, true, true}));
  EXPECT_EQ(count(corvane::LogLevel::error), 1);
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said.back().text.find("holds with it again"), std::string::npos) << said.back().text;
  hold.disable_ran(false);
  EXPECT_EQ(drops.size(), 4u) << "tried again after it held";
  fail_next = 1;
  hold.release();
  EXPECT_EQ(count(corvane::LogLevel::error), 2) << "a lift that failed was not said";
}

}  // namespace
