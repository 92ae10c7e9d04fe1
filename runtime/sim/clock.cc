// The world's clock and scheduler: one sleep clock shared by every registered thread, a
// wall clock that can be set apart from it, and advance/settle that let time pass only
// once every thread has come back to sleep, so that causes come before effects.

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "runtime/sim/world_state.h"

namespace pal::sim {

// The calling thread's own entry, set by spawn for the threads it starts and null on others. sleep
// uses it to choose between waiting and moving the clock; advance and the report in settle leave
// it out.
thread_local ThreadInfo* t_self = nullptr;

// Moves the sleep clock and keeps the wall offset: with an offset of 500, setting 2000 puts now at
// 1500. Sleeping threads are notified but not marked awake; advance does that.
void Clock::set_time_ms(std::int64_t epoch_ms) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->now = epoch_ms - s_->wall_offset;
  s_->event("clock", {"set", std::to_string(epoch_ms)});
  s_->clock_cv.notify_all();
}

std::int64_t Clock::time_ms() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->wall();
}

std::int64_t Clock::sleep_clock_ms() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->now;
}

// Goes from one wake time to the next instead of jumping to the target. With now at 0,
// advance(100) and threads due at 30 and 70, the clock stops at 30, settles, stops at 70, settles,
// then ends at 100. A thread that goes back to sleep until a time within the target gets a further
// turn.
void Clock::advance(std::int64_t ms) {
  if (ms < 0) ms = 0;
  // Held for the whole advance, so a second caller waits and takes its target from where the first
  // one ended.
  std::lock_guard<std::mutex> serial(s_->advance_m);
  std::int64_t target;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    target = s_->now + ms;
  }
  // Threads still running have to reach their sleep first, or their wake times would be unknown
  // and could be passed over.
  if (!settle()) {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->now < target) s_->now = target;
    return;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(s_->m);
      bool any = false;
      std::int64_t next = 0;
      for (const ThreadInfo& t : s_->threads) {
        if (t.ended || !t.sleeping || &t == t_self) continue;
        if (t.wake_ms <= target && (!any || t.wake_ms < next)) {
          next = t.wake_ms;
          any = true;
        }
      }
      if (!any) {
        if (s_->now < target) s_->now = target;
        break;
      }
      // A wake time may already lie behind the clock; this step does not move time backwards for
      // it.
      if (next > s_->now) s_->now = next;
      // The flag is cleared here under the lock, not by the woken thread, so the thread counts as
      // busy at once and the settle below waits for it to run.
      for (ThreadInfo& t : s_->threads)
        if (!t.ended && t.sleeping && &t != t_self && t.wake_ms <= s_->now) t.sleeping = false;
      s_->clock_cv.notify_all();
    }
    if (!settle()) {
      // A thread that does not come back to sleep would make every further step wait for
      // the guard again: give up on the rest of this advance.
      std::lock_guard<std::mutex> lk(s_->m);
      if (s_->now < target) s_->now = target;
      return;
    }
  }
  settle();
}

// Wake times stay as they are, so sleepers wait longer: with now at 900 and a thread due at 1000,
// set_back(50) leaves it 150 ms to go instead of 100.
void Clock::set_back(std::int64_t ms) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->now -= ms;
  s_->event("clock", {"set_back", std::to_string(ms)});
}

// Only the wall clock moves; now and the wake times are untouched, so no sleep gets shorter or
// longer.
void Clock::shift_wall_clock(std::int64_t delta_ms) {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->wall_offset += delta_ms;
  s_->event("clock", {"shift_wall", std::to_string(delta_ms)});
  s_->recorded();
}

namespace {
std::mutex g_report_mu;
std::function<void(const std::string&)>& reporter() {
  static auto* r = new std::function<void(const std::string&)>;
  return *r;
}
}  // namespace

void set_failure_reporter(std::function<void(const std::string&)> report) {
  std::lock_guard<std::mutex> lk(g_report_mu);
  reporter() = std::move(report);
}

void report_failure(const std::string& what) {
  // Copied under the lock and called outside it, so a reporter may itself call
  // set_failure_reporter without a deadlock.
  std::function<void(const std::string&)> r;
  {
    std::lock_guard<std::mutex> lk(g_report_mu);
    r = reporter();
  }
  if (r) {
    r(what);
  } else {
    std::fprintf(stderr, "%s\n", what.c_str());
  }
}

bool Clock::settle(int real_timeout_ms) {
  std::unique_lock<std::mutex> lk(s_->m);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  if (s_->clock_cv.wait_until(lk, deadline, [this] { return s_->all_asleep(); })) return true;
  std::ostringstream busy;
  for (const ThreadInfo& t : s_->threads)
    if (!t.ended && !t.sleeping && &t != t_self) busy << " #" << t.id;
  // Released before reporting, because the reporter may call back into the world, whose methods
  // take this lock.
  lk.unlock();
  report_failure("pal::sim::World::settle: registered thread(s)" + busy.str() +
                 " did not go back to sleep within " + std::to_string(real_timeout_ms) +
                 " ms of real time (blocked outside Sleep, or busy)");
  return false;
}

int Clock::sleeping_threads() {
  std::lock_guard<std::mutex> lk(s_->m);
  int n = 0;
  for (const ThreadInfo& t : s_->threads) n += (!t.ended && t.sleeping) ? 1 : 0;
  return n;
}

int Clock::live_threads() {
  std::lock_guard<std::mutex> lk(s_->m);
  int n = 0;
  for (const ThreadInfo& t : s_->threads) n += t.ended ? 0 : 1;
  return n;
}

void Clock::sleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  // A thread not started by spawn has no entry to wait on, so its sleep moves the clock itself and
  // returns once that time has passed.
  ThreadInfo* self = t_self;
  if (!self) {
    advance(ms);
    return;
  }
  std::unique_lock<std::mutex> lk(s_->m);
  self->wake_ms = s_->now + ms;
  self->sleeping = true;
  // Tells a waiting settle that one more thread is asleep.
  s_->clock_cv.notify_all();
  // Waits for its own flag, not for the clock, so notifications meant for others send it back to
  // waiting.
  s_->clock_cv.wait(lk, [self] { return !self->sleeping; });
}

void Clock::spawn(std::function<void()> body) {
  ThreadInfo* info;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    // Registered before the thread starts, so a settle right after spawn already waits for it. The
    // thread keeps a pointer to this entry, so the container must not move its elements when later
    // spawns append.
    s_->threads.emplace_back();
    info = &s_->threads.back();
    info->id = s_->next_thread_id++;
  }
  WorldState* st = s_;
  std::thread([st, info, body = std::move(body)] {
    t_self = info;
    body();
    std::lock_guard<std::mutex> lk(st->m);
    // The entry stays in the list, marked as ended, and no longer counts as live or sleeping.
    info->ended = true;
    info->sleeping = false;
    st->clock_cv.notify_all();
  }).detach();
}

}  // namespace pal::sim
