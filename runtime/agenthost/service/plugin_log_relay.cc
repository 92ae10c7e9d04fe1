/*
 * Reduces the plug-in's log to the lines worth passing to the sink. line() first checks whether a
 * failing queue has been written again, which any line can reveal, and then drops what is not an
 * error. Failed queue writes form one spell; other errors are limited by the place they come from.
 * The sink is called with m_mu held, so it must not call line() on the same relay.
 */
#include "runtime/agenthost/service/plugin_log_relay.h"

#include <sys/stat.h>

#include <utility>

namespace corvane {

namespace {

constexpr const char kErrorHead[] = "[1][";
constexpr const char kQueueWriteFailed[] = "write_arc failed";

// "[1][module:line] text": the place and the text; false for any other line.
bool split_error(const std::string& line, std::string& place, std::string& text) {
  if (line.compare(0, sizeof kErrorHead - 1, kErrorHead) != 0) return false;
  const auto end = line.find("] ", sizeof kErrorHead - 1);
  if (end == std::string::npos) return false;
  // "[1][net:42] no route" gives the place "[1][net:42]" and the text "no route".
  place = line.substr(0, end + 1);
  text = line.substr(end + 2);
  return true;
}

}  // namespace

PluginLogRelay::PluginLogRelay(Sink sink, std::string queue_path, std::function<std::int64_t()> now_ms)
    : m_sink(std::move(sink)), m_queue_path(std::move(queue_path)), m_now(std::move(now_ms)) {}

std::string PluginLogRelay::queue_id() const {
  struct stat st {};
  if (::stat(m_queue_path.c_str(), &st) != 0) return "";
  // The change time tells a new file from the old one even when it gets the same inode number.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) +
         "." + std::to_string(st.st_ctim.tv_nsec);
}

void PluginLogRelay::line(const std::string& text) {
  std::string place, body;
  const bool error = split_error(text, place, body);
  std::lock_guard<std::mutex> lk(m_mu);
  // Every write of the queue is logged before it is tried, so the line after a write that
  // worked comes soon: the file is replaced only when a write succeeds.
  if (m_queue_failing && queue_id() != m_queue_id_at_failure) {
    m_queue_failing = false;
    m_sink(LogLevel::notice, "the report queue " + m_queue_path + " is written again (after " +
                                 std::to_string(m_queue_failures) + " failed write(s))");
  }
  if (!error) return;
  if (body.find(kQueueWriteFailed) != std::string::npos) {
    if (m_queue_failing) {
      ++m_queue_failures;
      return;
    }
    m_queue_failing = true;
    m_queue_failures = 1;
    // Empty if there is no file yet; the first one to appear then differs and ends the spell.
    m_queue_id_at_failure = queue_id();
    m_sink(LogLevel::warning, "the report queue " + m_queue_path +
                                  " cannot be written; reports are kept in memory and written when it can be: " + body);
    return;
  }
  const std::int64_t now = m_now();
  Quiet& q = m_said[place];
  // Zero means not said yet. After a line said at 1000000, three repeats before 1600000 are only
  // counted; one at 1600000 is said, with "(and 3 more like it before)".
  if (q.said_ms && now - q.said_ms < kRepeatQuietMs) {
    ++q.since;
    return;
  }
  std::string said = "plug-in error: " + body;
  if (q.since) said += " (and " + std::to_string(q.since) + " more like it before)";
  q.said_ms = now;
  q.since = 0;
  m_sink(LogLevel::warning, said);
}

}  // namespace corvane
