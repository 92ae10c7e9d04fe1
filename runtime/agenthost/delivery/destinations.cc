#include "runtime/agenthost/delivery/destinations.h"
#include "runtime/agenthost/service/identity.h"

#include <sys/uio.h>
// Without it every entry would carry this file's path on the build machine (CODE_FILE, ...).
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/record_words.h"
#include "runtime/agenthost/delivery/relp_sink.h"

namespace corvane {

namespace {

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The body as the server gets it: with the wait it had in the outbox before this send.
std::string with_wait(const std::string& body, std::int64_t received_ms) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return body;
  j["wait_s"] = static_cast<double>(std::max<std::int64_t>(wall_ms() - received_ms, 0)) / 1000.0;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

ServerSink::ServerSink(const AgentConfig& cfg) : m_client(cfg) {
  m_who.user_name = cfg.user_name;
  m_who.agent_server = cfg.agent_server;
  m_who.agent_title = cfg.agent_title;
  m_who.agent_id = cfg.agent_id.empty() ? default_agent_id() : cfg.agent_id;
  m_who.host_name = host_name();
  m_who.user_source = m_who.user_name.empty() ? "" : "configuration";
}

size_t ServerSink::deliver(const std::vector<OutboxEntry>& batch, std::string* why) {
  size_t n = 0;
  for (const OutboxEntry& e : batch) {
    if (takes(e.kind) &&
        !m_client.post_report(with_wait(e.kind == event_kind::incident ? e.body : server_event_json(e, m_who), e.received_ms),
                              why))
      break;
    ++n;
  }
  return n;
}

bool ServerSink::takes(const std::string& kind) const {
  return kind == event_kind::incident || kind == event_kind::block_failed || kind == event_kind::test_incident;
}

std::string server_event_json(const OutboxEntry& e, const Identity& who) {
  nlohmann::json event = nlohmann::json::parse(e.body, nullptr, false);
  if (!event.is_object()) event = nlohmann::json::object();
  Identity w = who;
  w.received_ms = e.received_ms;
  w.report_id = e.id;
  // The report's own form, so that the server reads the agent and the id where it always has.
  nlohmann::json j = nlohmann::json::parse(report_json(e.plug, e.cata, 0, w, {}), nullptr, false);
  // The event names the agent as it was when it happened (the host's full name among it):
  // that goes where a report has its agent, and once.
  if (event.contains("agent") && event["agent"].is_object()) {
    for (const auto& [k, v] : event["agent"].items()) j["agent"][k] = v;
    event.erase("agent");
  }
  j["kind"] = e.kind;
  j["event"] = event;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t JournalSink::deliver(const std::vector<OutboxEntry>& batch, std::string* why) {
  // sd_journal_send reports success when no journald listens at all: that is no write taken.
  if (::access(kJournalSocket, F_OK) != 0) {
    if (why) *why = std::string("journald is not running (") + kJournalSocket + ": " + std::strerror(errno) + ")";
    return 0;
  }
  size_t n = 0;
  for (const OutboxEntry& e : batch) {
    for (const EventText& t : describe(e)) {
      // Values may hold any byte, new lines too: the native protocol takes them whole.
      std::vector<std::string> items = {"MESSAGE=" + t.message, "PRIORITY=" + std::to_string(t.priority),
                                        "SYSLOG_IDENTIFIER=corvane-agent"};
      if (!t.message_id.empty()) items.push_back("MESSAGE_ID=" + t.message_id);
      for (const auto& [k, v] : t.fields) items.push_back("CORVANE_" + k + "=" + v);
      items.push_back("CORVANE_WAIT_S=" + wait_seconds(e.received_ms, wall_ms()));
      std::vector<iovec> iov;
      for (auto& s : items) iov.push_back({s.data(), s.size()});
      const int rc = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
      if (rc < 0) {
        if (why) *why = std::string("the journal refused the entry: ") + std::strerror(-rc);
        return n;
      }
    }
    ++n;
  }
  return n;
}

std::vector<std::unique_ptr<ReportSink>> make_destinations(const AgentConfig& cfg) {
  std::vector<std::unique_ptr<ReportSink>> out;
  if (cfg.sinks.server && !cfg.server_url.empty())
    out.push_back(std::make_unique<ServerSink>(cfg));
  if (journal_in_use(cfg.sinks)) out.push_back(std::make_unique<JournalSink>());
  if (!cfg.sinks.relp.host.empty()) out.push_back(make_relp_sink(cfg.sinks.relp, cfg.folders.probe_mark));
  return out;
}

}  // namespace corvane
