#include "runtime/agenthost/delivery/delivery.h"

#include "runtime/agenthost/service/warn_spell.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <random>

namespace corvane {

std::int64_t retry_pause_ms(std::int64_t step_ms, bool jitter, double draw) {
  if (!jitter) return step_ms;
  draw = draw < 0 ? 0 : draw >= 1 ? std::nextafter(1.0, 0.0) : draw;
  return step_ms / 2 + static_cast<std::int64_t>(draw * static_cast<double>(step_ms));
}

Delivery::Delivery(Outbox& outbox, std::vector<std::unique_ptr<ReportSink>> sinks, RetryTimes retry, LogFn log,
                   LogFn warn, RemovedFn removed, NowFn now)
    : m_outbox(outbox),
      m_sinks(std::move(sinks)),
      m_retry(retry),
      m_log(std::move(log)),
      m_warn(std::move(warn)),
      m_removed(std::move(removed)),
      m_now(std::move(now)) {}

Delivery::~Delivery() { stop(); }

std::vector<std::string> Delivery::names() const {
  std::vector<std::string> out;
  for (const auto& s : m_sinks) out.push_back(s->name());
  return out;
}

void Delivery::start() {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_threads.empty()) return;
  m_stop = false;
  for (auto& s : m_sinks) m_threads.emplace_back([this, p = s.get()] { run(*p); });
}

void Delivery::stop() {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    m_stop = true;
  }
  m_cv.notify_all();
  for (auto& t : m_threads)
    if (t.joinable()) t.join();
  m_threads.clear();
}

void Delivery::wake() {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    ++m_generation;
  }
  m_cv.notify_all();
}

void Delivery::retry_now() {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    ++m_retries;
  }
  m_cv.notify_all();
}

bool Delivery::save(ReportSink& sink, const std::vector<OutboxEntry>& got) {
  std::vector<OutboxEntry> gone;
  if (!m_outbox.acknowledge(sink.name(), got.back().seq, &gone)) return false;
  if (m_acknowledged) m_acknowledged(sink, got);
  if (!gone.empty() && m_removed) m_removed(gone);
  return true;
}

void Delivery::run(ReportSink& sink) {
  const std::string name = sink.name();
  ::pthread_setname_np(::pthread_self(), ("out:" + name).substr(0, 15).c_str());
  std::int64_t backoff_ms = 0;
  WarnSpell failing;  // said once a spell (again when the reason changes), and its end
  // Seeded per thread from the system: each machine (and destination) draws its own pauses.
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  std::vector<OutboxEntry> batch;
  // Acknowledged by the destination, but the outbox could not write it (a full disk): kept
  // here and written again, never sent twice.
  std::vector<OutboxEntry> unsaved;
  for (;;) {
    std::uint64_t seen, retries;
    {
      std::lock_guard<std::mutex> lk(m_mu);
      if (m_stop) return;
      seen = m_generation;  // taken before the outbox is read, so no new entry goes unseen
      // Taken before the attempt: a retry asked for while it is under way (the server seen
      // again while the attempt still waits out its time) is not lost.
      retries = m_retries;
    }
    if (!unsaved.empty()) {
      if (save(sink, unsaved)) {
        m_log("report destination " + name + ": its acknowledgement is recorded");
        unsaved.clear();
        continue;
      }
      // The disk, not the destination: tried again at the first step, without backing off.
      std::unique_lock<std::mutex> lk(m_mu);
      m_cv.wait_for(lk, std::chrono::milliseconds(m_retry.first_ms), [&] { return m_stop; });
      continue;
    }
    if (!m_outbox.next_for(name, sink.batch_limit(), batch)) batch.clear();
    if (batch.empty()) {
      std::unique_lock<std::mutex> lk(m_mu);
      m_cv.wait(lk, [&] { return m_stop || m_generation != seen; });
      continue;
    }
    std::string why;
    const size_t n = sink.deliver(batch, &why);
    if (n > 0) {
      std::vector<OutboxEntry> got(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
      if (!save(sink, got)) {
        m_warn("report destination " + name + ": acknowledged, but the outbox cannot record it (kept until it can)");
        unsaved = std::move(got);
        continue;
      }
    }
    if (n == batch.size() && why.empty()) {
      if (const std::string again = failing.succeeded("report destination " + name + ": delivering"); !again.empty())
        m_log(again);
      backoff_ms = 0;
      continue;
    }
    if (why.empty()) why = "not acknowledged";
    m_outbox.failed(name, m_now(), why);
    backoff_ms = backoff_ms == 0 ? m_retry.first_ms : std::min(backoff_ms * 2, m_retry.max_ms);
    if (failing.failed(why)) m_warn("report destination " + name + ": not delivered, retrying: " + why);
    std::unique_lock<std::mutex> lk(m_mu);
    const std::int64_t pause_ms = retry_pause_ms(backoff_ms, m_retry.jitter, draw(rng));
    if (m_cv.wait_for(lk, std::chrono::milliseconds(pause_ms), [&] { return m_stop || m_retries != retries; }) &&
        !m_stop)
      backoff_ms = 0;
  }
}

}  // namespace corvane
