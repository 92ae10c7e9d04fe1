// A syslog collector over RELP (rsyslog's imrelp and others): RFC 5424 messages with the
// entry's fields as structured data, optionally over TLS (GnuTLS).
//
// The session is the agent's own (the four commands open, syslog, close and rsp over a
// socket it made): its socket carries the probe mark from before the connect, so that the
// drop spares it as it spares the probes, and the collector's certificate is checked by
// GnuTLS, which matches an address host against the certificate's IP names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/report_sink.h"

namespace corvane {

// The structured data's id: an enterprise number reserved for documentation (RFC 5612), as
// the agent has none of its own.
inline constexpr const char* kSyslogSdId = "corvane@32473";

// One RFC 5424 message: <PRI>1 TIMESTAMP HOST corvane-agent PID KIND [corvane@32473 ...] TEXT
// The evidence is in the text only (the EVIDENCE field is left out of the structured data).
std::string syslog_message(const EventText& t, const std::string& kind, int facility, const std::string& host,
                           int pid, std::int64_t time_ms);

// syslog_message at most max_bytes long, so that no collector cuts it: over the limit the
// evidence is shortened first, then the longest field values, then the text before its
// "[report <id>]"; each cut part ends with kCutMarker and the number of bytes it lost. The
// message id, kind and report id are never cut.
inline constexpr const char* kCutMarker = "[... ";  // "[... 1234 bytes cut]"
std::string syslog_message_within(EventText t, const std::string& kind, int facility, const std::string& host,
                                  int pid, std::int64_t time_ms, size_t max_bytes);

// The names a certificate carries, as the refusal lists them: "DNS:collector.lab",
// "IP:198.18.0.5", "CN:collector.lab". der: the certificate in DER.
std::vector<std::string> certificate_names(const std::string& der);
// Whether the certificate (DER) carries the permitted peer: a host name (wildcards of the
// certificate honoured), an address (matched against its IP names) or "*.domain" (any name
// one label under domain).
bool certificate_names_peer(const std::string& der, const std::string& peer);

// mark: the probe mark its socket carries (0: none).
std::unique_ptr<ReportSink> make_relp_sink(const RelpConfig& cfg, std::uint32_t mark = 0);

}  // namespace corvane
