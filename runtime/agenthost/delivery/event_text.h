// What an outbox entry says to the journal and to a syslog collector: a message id per
// kind, a priority, one line of text and named fields (the same names for both).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/agenthost/delivery/outbox.h"

namespace corvane {

// The kinds of entry, beside the reports ("incident").
namespace event_kind {
inline constexpr const char* incident = "incident";
inline constexpr const char* alarm = "alarm";
inline constexpr const char* block_begun = "block-begun";
inline constexpr const char* block_lifted = "block-lifted";
inline constexpr const char* checkin = "checkin";
inline constexpr const char* policy_refused = "policy-refused";
// A block the guard asked for and could not apply (the drop refused, the device tool failing).
inline constexpr const char* block_failed = "block-failed";
// Filed by corvane-agent test-incident to show that every destination takes what the agent
// sends; no outreach happened.
inline constexpr const char* test_incident = "test-incident";
}  // namespace event_kind

struct EventText {
  std::string message_id;  // 32 hexadecimal digits, the catalog's key
  int priority = 5;        // syslog severity
  std::string message;
  // Upper-case names without prefix: the journal adds CORVANE_, syslog writes them lower-case.
  std::vector<std::pair<std::string, std::string>> fields;
  // The part of message a destination with a size limit shortens first: an incident's
  // evidence, message.substr(cut_at, cut_size).
  size_t cut_at = 0, cut_size = 0;
};

// The message id of a kind; empty for an unknown kind.
std::string message_id_of(const std::string& kind);
// One text per record of a report (a report may hold several), one for an event.
std::vector<EventText> describe(const OutboxEntry& e);

}  // namespace corvane
