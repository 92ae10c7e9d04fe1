#include "runtime/agenthost/config/journal_use.h"

#include <unistd.h>

namespace corvane {

bool journal_in_use(const SinksConfig& s, const char* socket) {
  return s.journal && (!s.journal_auto || ::access(socket, F_OK) == 0);
}

std::string journal_warning(const SinksConfig& s, const char* socket) {
  if (!s.journal || s.journal_auto || ::access(socket, F_OK) == 0) return "";
  return std::string("[sinks] journal = true, but journald is not running here (") + socket +
         " is absent): every entry would wait for it in the outbox; journal = \"auto\" sends to the journal "
         "only where it runs";
}

}  // namespace corvane
