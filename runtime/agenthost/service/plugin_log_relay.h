// What of the plug-in's own log the administrator must see: its error lines (level 1) go to
// the agent's log, and so to the journal, at warning priority. A failure that repeats at
// every attempt is said once when it starts: the report queue that cannot be written (a
// full disk) is one warning, and one notice when the queue file is written again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "runtime/agenthost/service/log.h"
#include "runtime/os/os.h"

namespace corvane {

class PluginLogRelay : public pal::LogListener {
 public:
  using Sink = std::function<void(LogLevel, const std::string&)>;
  // The same error line (the same place in the plug-in) is said at most once in this time.
  static constexpr std::int64_t kRepeatQuietMs = 10 * 60 * 1000;

  // queue_path: the plug-in's queue file, whose replacement says that writes succeed again.
  PluginLogRelay(Sink sink, std::string queue_path, std::function<std::int64_t()> now_ms);

  // Every line the plug-in writes to a log of its own, from any thread.
  void line(const std::string& text);
  void on_log_line(const std::string& log_name, const std::string& text) override {
    (void)log_name;
    line(text);
  }

 private:
  // The queue file's identity (device, inode, change time); empty when it is not there.
  std::string queue_id() const;

  Sink m_sink;
  std::string m_queue_path;
  std::function<std::int64_t()> m_now;
  std::mutex m_mu;
  bool m_queue_failing = false;
  std::string m_queue_id_at_failure;
  std::int64_t m_queue_failures = 0;
  struct Quiet {
    std::int64_t said_ms = 0;
    std::int64_t since = 0;  // repeats not said since then
  };
  std::map<std::string, Quiet> m_said;  // by the line's place, "[1][module:line]"
};

}  // namespace corvane
