// `uninstall`: the plug-in told of its removal, then every block lifted as unblock lifts them.
#include <unistd.h>

#include <cstdio>

#include "agent/commands.h"
#include "agent/hosting.h"
#include "runtime/agenthost/protection/unblock.h"

namespace corvane {

int uninstall_command(const Args& a) {
  if (!set_up(a, false)) return 1;
  Plugin plugin;
  if (!load(*g_hosting, plugin)) return 1;
  // The plug-in removes the marker; whether it was there decides whether links come up.
  const bool held = adapter_block_marked();
  plugin.uninstall(0);
  g_hosting->log.line("plug-in told of its uninstall");
  const bool ok = lift_and_say(*g_hosting, "uninstall", held);
  std::fflush(nullptr);
  ::_exit(ok ? 0 : 1);
}

}  // namespace corvane
