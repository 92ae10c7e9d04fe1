// `status`: what the running agent does, told from its own state file, and what is wrong
// with the configuration on disk; as text or as JSON (docs/schema/status.schema.json).
#include <cstdio>
#include <iostream>

#include "agent/commands.h"
#include "agent/status_view.h"

namespace corvane {

int status_command(const Args& args) {
  const StatusAnswer a = gather_status(args);
  const nlohmann::json& j = a.j;
  if (args.json) std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  else std::cout << status_text(a);
  std::cout.flush();
  if (!j["running"].get<bool>()) return kStatusNotRunning;
  return j["protection_failure"].is_null() ? kStatusRunning : kStatusProtectionFailing;
}

}  // namespace corvane
