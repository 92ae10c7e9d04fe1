// What set off the plug-in's latest detection, read from the lines its probes log just before
// they call the monitor: the ping probe's "ping OK:" with the host that answered, the server
// probe's "http OK:" with the record URL, the traffic probe's new datagram count, which it
// watches only after the monitor's gateway check said the machine sits behind another
// gateway (that check's line gives the gateway). The plug-in's incident record stays as it
// is; the host adds this beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/os/os.h"

namespace corvane {

struct Trigger {
  std::string probe;    // "ping", "http", "traffic"; empty while none was seen
  std::string target;   // the host, the URL, or the datagram counter
  std::string gateway;  // for "traffic": the gateway the machine uses instead of the office's
  std::int64_t seen_ms = 0;
  bool operator==(const Trigger&) const = default;
};

class TriggerWatch : public pal::LogListener {
 public:
  explicit TriggerWatch(std::function<std::int64_t()> now_ms) : m_now(std::move(now_ms)) {}

  // One line of the plug-in's shared log, "[level][module:line] text".
  void line(const std::string& text);
  void on_log_line(const std::string& log_name, const std::string& text) override {
    if (log_name == "Quillfern") line(text);
  }
  Trigger latest() const;
  // The trigger of the detection whose report the host takes now: the latest, when it was
  // seen within kFreshMs, once. A report the plug-in offers again from its queue, or one
  // that follows no new probe line, gets none rather than another detection's.
  static constexpr std::int64_t kFreshMs = 30000;
  Trigger take();

 private:
  std::function<std::int64_t()> m_now;
  mutable std::mutex m_mu;
  Trigger m_latest;
  std::string m_gateway;  // what the latest gateway check saw in use
};

}  // namespace corvane
