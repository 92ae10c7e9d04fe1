// The virtual clock: registered threads sleep on virtual time, advance wakes them in
// order and settles after each wake-up.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/HDataCenter.h"
#include "platform/HEnvironment.h"
#include "platform/HFileLog.h"
#include "platform/HIEUtil.h"
#include "platform/HWinApi.h"
#include "runtime/sim/sim_world.h"

namespace {

using pal::sim::World;

// Midnight UTC on 1 January 2026, in milliseconds. In seconds it is 1767225600, which still fits a
// signed 32-bit value.
constexpr std::int64_t kEpoch2026 = 1767225600000LL;

// Events are stored relative to t0_, so the expected lists hold small offsets instead of absolute
// times. The sleepers append from their own threads while the test reads, hence the lock on both
// sides and the copy returned by events().
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &World::install();
    t0_ = w_->time_ms();
  }
  // Each event: which thread woke, and the virtual time it saw.
  void note(const std::string& who) {
    std::lock_guard<std::mutex> lk(m_);
    events_.emplace_back(who, w_->now_ms() - t0_);
  }
  std::vector<std::pair<std::string, std::int64_t>> events() {
    std::lock_guard<std::mutex> lk(m_);
    return events_;
  }
  // A registered thread that sleeps first_ms, notes, then notes every period_ms.
  void start_sleeper(const std::string& who, std::uint32_t first_ms, std::uint32_t period_ms) {
    // The arguments are captured by value because the thread outlives this call. Its loop has no
    // end, so the thread stays registered and asleep.
    w_->start_thread([this, who, first_ms, period_ms] {
      HEnvironment::Sleep(first_ms);
      for (;;) {
        note(who);
        HEnvironment::Sleep(period_ms);
      }
    });
  }

  World* w_ = nullptr;
  std::int64_t t0_ = 0;
  std::mutex m_;
  std::vector<std::pair<std::string, std::int64_t>> events_;
};

TEST_F(ClockTest, StartsAtNewYear2026) {
  EXPECT_EQ(w_->time_ms(), kEpoch2026);
  EXPECT_EQ(::_time64(nullptr), kEpoch2026 / 1000);
  std::int64_t out = 0;
  ::_time64(&out);
  EXPECT_EQ(out, kEpoch2026 / 1000);
  EXPECT_EQ(crt::time32(), static_cast<std::int32_t>(kEpoch2026 / 1000));
}

// Within 700 ms, a wakes at 300 and 300+250, b only at 100 as its next turn is 1100, and c at 200,
// 400 and 600. No two wake-ups share a time, so the order is fully determined.
TEST_F(ClockTest, WakesSleepersInTimeOrder) {
  start_sleeper("a", 300, 250);
  start_sleeper("b", 100, 1000);
  start_sleeper("c", 200, 200);
  // Settling first puts all three threads into their first sleep before time moves.
  ASSERT_TRUE(w_->settle());
  EXPECT_EQ(w_->sleeping_threads(), 3);
  EXPECT_TRUE(events().empty());

  w_->advance(700);
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"b", 100}, {"c", 200}, {"a", 300}, {"c", 400}, {"a", 550}, {"c", 600}};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(w_->time_ms() - t0_, 700);
  EXPECT_EQ(w_->sleeping_threads(), 3);
}

// The child starts at virtual time 100, when its parent wakes, and its 50 ms sleep ends at 150.
// Both lie inside the single advance to 200, so a thread born midway must be picked up by that
// same call.
TEST_F(ClockTest, ThreadsStartedDuringAnAdvanceRunWithinIt) {
  w_->start_thread([this] {
    HEnvironment::Sleep(100);
    note("parent");
    w_->start_thread([this] {
      note("child start");
      HEnvironment::Sleep(50);
      note("child");
      for (;;) HEnvironment::Sleep(100000);
    });
    for (;;) HEnvironment::Sleep(100000);
  });
  w_->advance(200);
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"parent", 100}, {"child start", 100}, {"child", 150}};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(w_->live_threads(), 2);
  EXPECT_EQ(w_->sleeping_threads(), 2);
}

// The thread is busy for 100 ms of real time before its first virtual sleep. settle() has to
// outwait that without moving the virtual clock.
TEST_F(ClockTest, SettleWaitsForRealWorkBeforeReturning) {
  std::atomic<bool> done{false};
  w_->start_thread([&done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // real work, no Sleep
    done = true;
    for (;;) HEnvironment::Sleep(1000);
  });
  ASSERT_TRUE(w_->settle());
  EXPECT_TRUE(done);
  EXPECT_EQ(w_->time_ms(), t0_);
}

// Waiting on a condition variable is not a virtual sleep, so the thread never counts as settled.
// The lambda uses the test's locals by reference, so the thread must have ended before the test
// returns; the last two checks make sure of it.
TEST_F(ClockTest, SettleFailsTheTestWhenAThreadNeverSleeps) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  w_->start_thread([&] {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return release; });
  });
  bool settled = true;
  // The macro catches the failure that settle() reports and passes only if its text matches. It
  // sees failures raised on this thread, so settle() has to report from its caller.
  EXPECT_NONFATAL_FAILURE(settled = w_->settle(200), "did not go back to sleep");
  EXPECT_FALSE(settled);
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(w_->settle());  // an ended thread counts as settled
  EXPECT_EQ(w_->live_threads(), 0);
}

// Sleeping on the test's thread acts like an advance: the sleeper wakes at 1000, 2000, 3000, 4000
// and 5000. The wake-up that falls exactly on the end is included.
TEST_F(ClockTest, UnregisteredSleeperAdvancesTheClockItself) {
  start_sleeper("p", 1000, 1000);
  ASSERT_TRUE(w_->settle());
  HEnvironment::Sleep(5000);  // the test's own thread is not registered
  EXPECT_EQ(w_->time_ms() - t0_, 5000);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 5u);
  for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].second, 1000 * (i + 1));
}

// If a zero sleep waited for the clock, settle() would return with passes still at 0, as nothing
// advances time here.
TEST_F(ClockTest, SleepZeroReturnsAtOnce) {
  std::atomic<int> passes{0};
  w_->start_thread([&passes] {
    HEnvironment::Sleep(0);
    ++passes;
    HEnvironment::Sleep(0);
    ++passes;
    for (;;) HEnvironment::Sleep(60000);
  });
  ASSERT_TRUE(w_->settle());
  EXPECT_EQ(passes, 2);
  HEnvironment::Sleep(0);
  EXPECT_EQ(w_->time_ms(), t0_);
}

// The wake-up is fixed at t0 + 1000 when the sleep begins. Setting the clock back by 500 therefore
// makes it take 1500 ms of advance, not 1000.
TEST_F(ClockTest, SetBackKeepsAbsoluteWakeUps) {
  start_sleeper("s", 1000, 100000);
  ASSERT_TRUE(w_->settle());
  w_->set_back(500);
  EXPECT_EQ(w_->time_ms() - t0_, -500);
  EXPECT_EQ(::_time64(nullptr), (t0_ - 500) / 1000);
  w_->advance(1000);  // now t0 + 500: the wake-up at t0 + 1000 is still ahead
  EXPECT_TRUE(events().empty());
  w_->advance(500);
  const std::vector<std::pair<std::string, std::int64_t>> want = {{"s", 1000}};
  EXPECT_EQ(events(), want);
}

// Shifting the wall clock leaves sleeps alone, unlike set_back(): the thread still wakes after
// 1000 ms of advance, but notes a wall time 30 days earlier. Shifts add up, so the later 45
// minutes come on top of the earlier offset.
TEST_F(ClockTest, WallClockSetApartFromTheSleepClock) {
  start_sleeper("s", 1000, 100000);
  ASSERT_TRUE(w_->settle());
  const std::int64_t sleep0 = w_->sleep_clock_ms();
  w_->shift_wall_clock(-30LL * 86400 * 1000);  // set back 30 days while the thread sleeps
  EXPECT_EQ(w_->time_ms() - t0_, -30LL * 86400 * 1000);
  EXPECT_EQ(::_time64(nullptr), (t0_ - 30LL * 86400 * 1000) / 1000);
  w_->advance(1000);  // the sleeper wakes on the sleep clock, reading the wall clock
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"s", 1000 - 30LL * 86400 * 1000}};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(w_->sleep_clock_ms() - sleep0, 1000);
  w_->shift_wall_clock(45LL * 60 * 1000);  // and forward
  EXPECT_EQ(w_->time_ms() - t0_, 1000 - 30LL * 86400 * 1000 + 45LL * 60 * 1000);
}

// A delivery that takes the core five seconds while the caller holds a lock that a
// registered thread waits for: time moves on, nobody waits for anybody in real time.
TEST_F(ClockTest, SlowCoreDoesNotFreezeTheClock) {
  static std::mutex plugin_lock;  // outlives the thread
  std::unique_lock<std::mutex> held(plugin_lock);
  w_->start_thread([this] {
    HEnvironment::Sleep(1000);
    std::lock_guard<std::mutex> lk(plugin_lock);
    note("got the lock");
    HEnvironment::Sleep(100000);
  });
  ASSERT_TRUE(w_->settle());
  w_->set_core_delay_ms(5000);
  std::vector<UnauthorizedAccessReport_Local> report(1);
  int status = -1;
  const auto real_start = std::chrono::steady_clock::now();
  // The sleeper wakes at 1000 and blocks on the held lock while this call moves the clock to 5000.
  // A clock that waited for that thread would be stuck, since the lock is released only after the
  // call.
  pal::host().report_to_core("p", "c", report, 0, status);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
  w_->set_core_delay_ms(0);
  EXPECT_EQ(w_->time_ms() - t0_, 5000);
  // Must come before settle(), which would otherwise wait for a thread that cannot reach its next
  // sleep. The note is made after the lock is won, so it reads 5000 and not 1000.
  held.unlock();
  ASSERT_TRUE(w_->settle());
  const std::vector<std::pair<std::string, std::int64_t>> want = {{"got the lock", 5000}};
  EXPECT_EQ(events(), want);
}

// The foundation end to end: an HIEUtil::Thread that logs each hourly wake-up.
class HourlyLogger : public HIEUtil::Thread {
 public:
  void run() override {
    for (int n = 1;; ++n) {
      HEnvironment::Sleep(3600 * 1000);
      HString line = HFileLog::ins().get(2, "HourlyLogger", 77);
      line << HString("woke ") << HString(n, 10);
      HFileLog::ins().log(line);
    }
  }
};

TEST_F(ClockTest, TenHoursOfAnHourlyThreadTakeMilliseconds) {
  static HourlyLogger* thread = new HourlyLogger();  // outlives its never-ending thread
  const auto real_start = std::chrono::steady_clock::now();
  HIEUtil::ThreadControl tc = thread->start(0);
  // run() never returns, so a join would never end.
  tc.detach();
  EXPECT_TRUE(tc.isStarted());
  EXPECT_TRUE(thread->isAlive());
  ASSERT_TRUE(w_->settle());
  w_->advance(10LL * 3600 * 1000);
  const auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - real_start)
                           .count();

  std::vector<std::string> got;
  std::vector<std::int64_t> at;
  for (const pal::sim::LogLine& l : w_->log_lines("Quillfern")) {
    // Other writers may share this log, so only lines with this tag are compared.
    if (l.text.find("[HourlyLogger:") == std::string::npos) continue;
    got.push_back(l.text);
    at.push_back(l.at_ms - t0_);
  }
  std::vector<std::string> want;
  std::vector<std::int64_t> want_at;
  // The tenth wake-up falls at 36000000 ms, exactly the length of the advance, and must still be
  // included.
  for (int n = 1; n <= 10; ++n) {
    want.push_back("[2][HourlyLogger:77] woke " + std::to_string(n));
    want_at.push_back(n * 3600LL * 1000);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(at, want_at);
  EXPECT_LT(real_ms, 5000) << "the virtual clock should not wait in real time";
}

}  // namespace
