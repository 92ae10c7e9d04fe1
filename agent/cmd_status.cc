// `status`: what the running agent does, told from its own state file, and what is wrong
// with the configuration on disk; as text or as JSON (docs/schema/status.schema.json).
#include <unistd.h>

#include <iostream>
#include <memory>

#include "agent/commands.h"
#include "agent/status_report.h"
#include "runtime/agenthost/config/acceptance.h"
#include "runtime/os/linux/os_linux.h"

namespace corvane {

int status_command(const Args& args) {
  // The folders as check and a start judge them, as root.
  const TakenConfig taken = take_config(args.config, take_options(Stage::status, args.plugin, ::geteuid() == 0));
  pal::LinuxOsConfig folders = taken.cfg.folders;
  folders.registry_read_only = true;  // a query: no store made where none is
  const std::unique_ptr<pal::Os> os = pal::make_linux_os(folders);
  const StatusReport r = gather_status(taken, system_status_sources(*os));
  if (args.json)
    std::cout << status_json(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  else std::cout << status_text(r);
  std::cout.flush();
  if (!r.running) return kStatusNotRunning;
  return r.failure ? kStatusProtectionFailing : kStatusRunning;
}

}  // namespace corvane
