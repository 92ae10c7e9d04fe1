#include "runtime/agenthost/delivery/outbox_view.h"

#include <unistd.h>

#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/outbox.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {
std::string outbox_path(const std::string& data_dir) { return data_dir + "/outbox.db"; }
}  // namespace

nlohmann::json pending_json(const std::string& data_dir) {
  Outbox box;
  std::vector<std::pair<OutboxEntry, std::vector<std::string>>> rows;
  if (!box.open_read(outbox_path(data_dir)) || !box.pending(rows)) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [e, waiting] : rows) {
    const std::vector<EventText> texts = describe(e);
    nlohmann::json body = nlohmann::json::parse(e.body, nullptr, false);
    out.push_back({{"id", e.id},
                   {"kind", e.kind},
                   {"received_ms", e.received_ms},
                   {"received", local_time_text(e.received_ms)},
                   {"waiting_for", waiting},
                   {"summary", texts.empty() ? std::string() : one_line(texts.front().message)},
                   {"body", body.is_discarded() ? nlohmann::json(e.body) : body}});
  }
  return out;
}

}  // namespace corvane
