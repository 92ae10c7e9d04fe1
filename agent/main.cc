// corvane-agent: hosts the plug-in as the agent would, and reports on its state.
//   corvane-agent [--config FILE] [--plugin PATH] run | status | reload | reports | checkin | uninstall | unblock |
//                 check | test-incident
// Reads the command line and hands over to the command's own file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "agent/agent_args.h"
#include "agent/commands.h"

int main(int argc, char** argv) {
  corvane::Args a;
  if (int rc = corvane::parse_args(argc, argv, a); rc >= 0) return rc;
  const corvane::Command command = corvane::command_named(a.command);
  // check touches nothing of the agent's: anyone may run it on any file.
  if (a.command == "check") return command(a);
  std::int64_t since = 0;
  if (!corvane::parse_since(a.since, corvane::now_ms(), since)) {
    std::fprintf(stderr, "corvane-agent: --since \"%s\" is neither YYYY-MM-DD[Thh:mm[:ss]] nor an age (30m, 12h, 7d)\n",
                 a.since.c_str());
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("corvane-agent: must run as root (its registry store and folders are root-only)\n", stderr);
    return 1;
  }
  return command(a);
}

namespace corvane {

Command command_named(const std::string& name) {
  static const struct {
    const char* name;
    Command run;
  } kCommands[] = {
      {"run", run_command},         {"status", status_command},       {"reload", reload_command},
      {"reports", reports_command}, {"test-incident", test_incident_command},
      {"checkin", checkin_command}, {"unblock", unblock_command},     {"uninstall", uninstall_command},
      {"check", check_command},
  };
  for (const auto& c : kCommands)
    if (name == c.name) return c.run;
  return nullptr;
}

}  // namespace corvane
