// Delivery from the outbox: one thread per destination, each asleep until an entry arrives
// or its back-off after a failure has passed; nothing polls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agenthost/delivery/outbox.h"
#include "runtime/agenthost/delivery/report_sink.h"

namespace corvane {

struct RetryTimes {
  std::int64_t first_ms = 1000;  // after the first failure, doubled after each further one
  std::int64_t max_ms = 300000;
  bool jitter = true;  // each pause drawn from [0.5, 1.5] of its step (retry_pause_ms)
};

// The pause before the next try: step (the doubling one) itself without jitter, else drawn
// evenly from [step / 2, step * 3 / 2], so that machines that lost their collector together
// do not all come back at the same moment. draw: a number evenly in [0, 1).
std::int64_t retry_pause_ms(std::int64_t step_ms, bool jitter, double draw);

class Delivery {
 public:
  using LogFn = std::function<void(const std::string&)>;
  using RemovedFn = std::function<void(const std::vector<OutboxEntry>&)>;
  using NowFn = std::function<std::int64_t()>;
  using AcknowledgedFn = std::function<void(const ReportSink&, const std::vector<OutboxEntry>&)>;

  // removed: the entries that every destination has acknowledged, as they leave the outbox.
  Delivery(Outbox& outbox, std::vector<std::unique_ptr<ReportSink>> sinks, RetryTimes retry, LogFn log,
           LogFn warn, RemovedFn removed, NowFn now);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Told, on the destination's thread, of the entries a destination has just acknowledged
  // (those it passed unsent too), whatever the others do. Set before start.
  void on_acknowledged(AcknowledgedFn fn) { m_acknowledged = std::move(fn); }
  void start();
  // Waits for the destinations' threads; one in the middle of a delivery ends after it.
  void stop();
  // A new entry is in the outbox.
  void wake();
  // A destination is back (the server answers again): failing ones try at once.
  void retry_now();
  std::vector<std::string> names() const;
  // Other destinations in place of these (and their retry times); only while stopped.
  void set_sinks(std::vector<std::unique_ptr<ReportSink>> sinks, RetryTimes retry) {
    m_sinks = std::move(sinks);
    m_retry = retry;
  }
  RetryTimes retry_times() const { return m_retry; }

 private:
  void run(ReportSink& sink);
  // Writes the destination's acknowledgement of got and tells the hooks; false when the
  // outbox cannot write it.
  bool save(ReportSink& sink, const std::vector<OutboxEntry>& got);

  Outbox& m_outbox;
  std::vector<std::unique_ptr<ReportSink>> m_sinks;
  RetryTimes m_retry;
  LogFn m_log, m_warn;
  RemovedFn m_removed;
  AcknowledgedFn m_acknowledged;
  NowFn m_now;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::uint64_t m_generation = 0;
  std::uint64_t m_retries = 0;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

}  // namespace corvane
