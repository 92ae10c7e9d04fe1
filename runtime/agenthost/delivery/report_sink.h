// A destination of the outbox: the management server, the journal, a syslog collector.
// One more is a class with these two functions, made in make_destinations (destinations.cc).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/agenthost/delivery/outbox.h"

namespace corvane {

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Its name in the outbox, `status` and the log; stable, since the position is kept under it.
  virtual std::string name() const = 0;
  // Hands the entries on in order and returns how many from the front the destination
  // acknowledged; when fewer than all, why says what went wrong. Runs on the destination's
  // own thread and may take as long as the destination's time-out.
  virtual size_t deliver(const std::vector<OutboxEntry>& batch, std::string* why) = 0;
  // How many entries one deliver call is given at most.
  virtual unsigned batch_limit() const { return 16; }
  // Whether entries of this kind are the destination's business; the others it passes at
  // once without sending, and they are never counted as waiting for it.
  virtual bool takes(const std::string& kind) const {
    (void)kind;
    return true;
  }
};

}  // namespace corvane
