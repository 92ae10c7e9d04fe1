// `status`: what the running agent does, told from its own state file, and what is wrong
// with the configuration on disk; as text or as JSON (docs/schema/status.schema.json).
#include <unistd.h>

#include <iostream>

#include "agent/commands.h"
#include "agent/status_report.h"
#include "runtime/agenthost/config/take.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os.h"

namespace corvane {

int status_command(const Args& args) {
  TakeOptions how;
  how.plugin = args.plugin;
  how.check_folders = ::geteuid() == 0;  // as check and a start judge them
  const TakenConfig taken = take_config(args.config, how);
  pal::LinuxOsConfig folders = taken.cfg.folders;
  folders.registry_read_only = true;  // a query: no store made where none is
  // The plug-in's archive is read through the installed Os, as the plug-in reads it: the
  // query's own Os is installed for the process, and the gather takes it as given.
  pal::install_os(pal::make_linux_os(folders).release());
  const StatusReport r = gather_status(taken, system_status_sources(pal::os()));
  if (args.json)
    std::cout << status_json(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  else std::cout << status_text(r);
  std::cout.flush();
  if (!r.running) return kStatusNotRunning;
  return r.failure ? kStatusProtectionFailing : kStatusRunning;
}

}  // namespace corvane
