// The destinations of the outbox that the configuration turns on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/config/journal_use.h"
#include "runtime/agenthost/delivery/report_json.h"
#include "runtime/agenthost/delivery/report_sink.h"
#include "runtime/agenthost/server/client.h"

namespace corvane {

// The management server: a report counts only after its complete 2xx answer. Of the events
// it takes only a block that failed (the machine is open: the server must hear of it) and a
// test incident (the administrator's test of the path), as a report without records
// (server_event_json); the others pass at once.
class ServerSink : public ReportSink {
 public:
  // The server's address, deadline and proxy, and the agent's identity, from the configuration.
  explicit ServerSink(const AgentConfig& cfg);
  std::string name() const override { return "server"; }
  size_t deliver(const std::vector<OutboxEntry>& batch, std::string* why) override;
  unsigned batch_limit() const override { return 1; }
  bool takes(const std::string& kind) const override;

 private:
  MgmtClient m_client;
  Identity m_who;
};

// An event in the form of report_json, which the server takes: with "kind" naming it, no
// records (a server that counts incidents by their records counts none), and "event"
// holding its message and fields.
std::string server_event_json(const OutboxEntry& e, const Identity& who);

// The systemd journal: one entry per incident record or event, taken once journald has
// accepted the write on its socket.
class JournalSink : public ReportSink {
 public:
  std::string name() const override { return "journal"; }
  size_t deliver(const std::vector<OutboxEntry>& batch, std::string* why) override;
};

std::vector<std::unique_ptr<ReportSink>> make_destinations(const AgentConfig& cfg);

}  // namespace corvane
