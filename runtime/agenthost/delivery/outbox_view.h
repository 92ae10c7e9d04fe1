// The outbox as `reports --pending` shows it, read from the data folder while the agent may
// be writing it.
#pragma once

#include <string>
#include <vector>

#include "runtime/agenthost/delivery/outbox.h"

namespace corvane {

struct PendingEntry {
  OutboxEntry entry;
  std::vector<std::string> waiting_for;  // the destinations that send it and have not acknowledged it
  std::string summary;                   // the first of its texts, empty when it has none
};

// Every entry not yet acknowledged by every destination, oldest first; none without an
// outbox or when it cannot be read.
std::vector<PendingEntry> pending_entries(const std::string& data_dir);

}  // namespace corvane
