// `unblock`: every block lifted, said and logged, by whom; a running agent told.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/commands.h"
#include "agent/hosting.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/protection/unblock.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

int unblock_command(const Args& a) {
  if (!set_up(a, false)) return 1;
  const char* by = std::getenv("SUDO_USER");
  const bool ok = lift_and_say(*g_hosting, std::string("unblock by uid ") + std::to_string(::getuid()) +
                                             (by ? " (sudo from " + one_line(by) + ")" : ""));
  const std::string told = tell_running_agent(g_hosting->cfg.folders.data_dir);
  if (!told.empty()) {
    std::printf("%s\n", told.c_str());
    g_hosting->log.line("unblock: " + told);
  }
  std::fflush(nullptr);
  ::_exit(ok ? 0 : 1);
}

}  // namespace corvane
