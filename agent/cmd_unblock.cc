// `unblock` and `uninstall`: every block lifted, said and logged; a running agent told.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/agent_world.h"
#include "agent/commands.h"
#include "runtime/agenthost/event_text.h"
#include "runtime/agenthost/unblock.h"

namespace corvane {

namespace {

// Prints and logs what lifting the blocks did; true when nothing failed.
bool lift_and_say(World& w, const std::string& who, bool block_held = false) {
  LiftReport r = lift_blocks(w.cfg.folders, block_held);
  if (r.done.empty() && r.failed.empty()) {
    std::printf("no block in force\n");
    w.log.line(who + ": no block in force");
  }
  for (const auto& d : r.done) {
    std::printf("%s\n", d.c_str());
    w.log.line(who + ": " + d);
  }
  for (const auto& n : r.notes) {
    std::printf("%s\n", n.c_str());
    w.log.line(who + ": " + n);
  }
  std::fflush(stdout);  // stderr after what came before, also when both go to one pipe
  for (const auto& f : r.failed) {
    std::fprintf(stderr, "corvane-agent: %s\n", f.c_str());
    w.log.error(who + " failed: " + f);
  }
  return r.ok();
}

}  // namespace

int uninstall_command(const Args& a) {
  if (!set_up(a, false)) return 1;
  Plugin plugin;
  if (!load(*g_world, plugin)) return 1;
  // The plug-in removes the marker; whether it was there decides whether links come up.
  const bool held = adapter_block_marked();
  plugin.uninstall(0);
  g_world->log.line("plug-in told of its uninstall");
  const bool ok = lift_and_say(*g_world, "uninstall", held);
  std::fflush(nullptr);
  ::_exit(ok ? 0 : 1);
}

int unblock_command(const Args& a) {
  if (!set_up(a, false)) return 1;
  const char* by = std::getenv("SUDO_USER");
  const bool ok = lift_and_say(*g_world, std::string("unblock by uid ") + std::to_string(::getuid()) +
                                             (by ? " (sudo from " + one_line(by) + ")" : ""));
  const std::string told = tell_running_agent(g_world->cfg.folders.data_dir);
  if (!told.empty()) {
    std::printf("%s\n", told.c_str());
    g_world->log.line("unblock: " + told);
  }
  std::fflush(nullptr);
  ::_exit(ok ? 0 : 1);
}

}  // namespace corvane
