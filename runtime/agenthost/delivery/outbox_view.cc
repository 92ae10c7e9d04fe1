/*
 * Reads the outbox in the data folder without changing it and pairs its entries with a summary for
 * display.
 */
#include "runtime/agenthost/delivery/outbox_view.h"

#include "runtime/agenthost/delivery/event_text.h"

namespace corvane {

std::vector<PendingEntry> pending_entries(const std::string& data_dir) {
  Outbox box;
  std::vector<std::pair<OutboxEntry, std::vector<std::string>>> rows;
  std::vector<PendingEntry> out;
  if (!box.open_read(data_dir + "/outbox.db") || !box.pending(rows)) return out;
  for (auto& [e, waiting] : rows) {
    // The texts must be taken before the entry is moved into the result below.
    const std::vector<EventText> texts = describe(e);
    std::string summary = texts.empty() ? std::string() : texts.front().message;
    out.push_back({std::move(e), std::move(waiting), std::move(summary)});
  }
  return out;
}

}  // namespace corvane
