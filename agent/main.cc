// corvane-agent: hosts the plug-in as the agent would, and reports on its state.
//   corvane-agent [--config FILE] [--plugin PATH] run | status | reload | reports | checkin | uninstall | unblock |
//                 check | test-incident
// Reads the command line and hands over to the command's own file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "agent/agent_args.h"
#include "agent/agent_world.h"
#include "agent/commands.h"

int main(int argc, char** argv) {
  corvane::Args a;
  if (int rc = corvane::parse_args(argc, argv, a); rc >= 0) return rc;
  corvane::CommandOptions opts{a.config, a.plugin, a.check_file, a.since, a.json, a.strict, a.pending, a.show_origin};
  opts.timeout_s = a.timeout_s;
  if (a.command == "check") return corvane::check_command(opts);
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
  if (a.command == "run") return corvane::run_command(a);
  if (a.command == "status") return corvane::status_command(opts);
  if (a.command == "reload") return corvane::reload_command(opts);
  if (a.command == "reports") return corvane::reports_command(opts);
  if (a.command == "test-incident") return corvane::test_incident_command(opts);
  if (a.command == "checkin") {
    const int rc = corvane::set_up(a, false) ? corvane::checkin_command(corvane::g_world->cfg, corvane::g_world->log) : 1;
    std::fflush(nullptr);
    ::_exit(rc);
  }
  if (a.command == "unblock") return corvane::unblock_command(a);
  return corvane::uninstall_command(a);
}
