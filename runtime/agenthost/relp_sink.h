// A syslog collector over RELP (rsyslog's imrelp and others): RFC 5424 messages with the
// entry's fields as structured data, optionally over TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/agenthost/agent_config.h"
#include "runtime/agenthost/event_text.h"
#include "runtime/agenthost/report_sink.h"

namespace corvane {

// The structured data's id: an enterprise number reserved for documentation (RFC 5612), as
// the agent has none of its own.
inline constexpr const char* kSyslogSdId = "corvane@32473";

// One RFC 5424 message: <PRI>1 TIMESTAMP HOST corvane-agent PID KIND [corvane@32473 ...] TEXT
std::string syslog_message(const EventText& t, const std::string& kind, int facility, const std::string& host,
                           int pid, std::int64_t time_ms);

std::unique_ptr<ReportSink> make_relp_sink(const RelpConfig& cfg);

}  // namespace corvane
