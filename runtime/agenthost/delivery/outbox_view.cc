#include "runtime/agenthost/delivery/outbox_view.h"

#include <unistd.h>

#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/outbox.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {
std::string outbox_path(const std::string& data_dir) { return data_dir + "/outbox.db"; }
}  // namespace

nlohmann::json destinations_json(const std::string& data_dir) {
  Outbox box;
  std::vector<DestinationState> dests;
  if (!box.open_read(outbox_path(data_dir)) || !box.destinations(dests)) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : dests)
    out.push_back({{"name", d.name},
                   {"pending", d.pending},
                   {"delivered", d.delivered},
                   {"failures", d.failures},
                   {"last_error", d.last_error.empty() ? nlohmann::json() : nlohmann::json(d.last_error)},
                   {"last_error_ms", d.last_error.empty() ? nlohmann::json() : nlohmann::json(d.last_error_ms)},
                   {"failing_since_ms", d.last_error.empty() ? nlohmann::json() : nlohmann::json(d.failing_since_ms)}});
  return out;
}

std::string destinations_text(const nlohmann::json& dests) {
  if (!dests.is_array()) return "report destinations: none (no outbox)\n";
  std::string out = "report destinations:\n";
  for (const auto& d : dests) {
    out += "  " + d["name"].get<std::string>() + ": " + std::to_string(d["pending"].get<std::int64_t>()) +
           " pending, " + std::to_string(d["delivered"].get<std::int64_t>()) + " delivered";
    if (d["last_error"].is_string())
      out += ", failing since " + local_time_text(d["failing_since_ms"].get<std::int64_t>()) + " (" +
             std::to_string(d["failures"].get<std::int64_t>()) + " attempts): " + one_line(d["last_error"].get<std::string>());
    out += "\n";
  }
  return out;
}

nlohmann::json undelivered_incidents_json(const std::string& data_dir) {
  if (::access(outbox_path(data_dir).c_str(), F_OK) != 0) return 0;
  Outbox box;
  const std::int64_t n = box.open_read(outbox_path(data_dir)) ? box.waiting(event_kind::incident) : -1;
  return n < 0 ? nlohmann::json() : nlohmann::json(n);
}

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
