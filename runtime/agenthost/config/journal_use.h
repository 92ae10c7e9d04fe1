// What [sinks] journal means on this machine: "auto" turns the journal on only where journald
// runs. Judged from the configuration and the machine, for check and the destinations alike.
#pragma once

#include <string>

#include "runtime/agenthost/config/config.h"

namespace corvane {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Whether the journal is a destination: journal = true, or "auto" and journald runs (its
// socket is there). An absent journal under "auto" is no destination: nothing waits for it.
bool journal_in_use(const SinksConfig& s, const char* socket = kJournalSocket);
// What check says of the journal: journal = true where journald does not run; empty if fine.
std::string journal_warning(const SinksConfig& s, const char* socket = kJournalSocket);

}  // namespace corvane
