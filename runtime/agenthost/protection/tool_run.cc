#include "runtime/agenthost/protection/tool_run.h"

#include <cstring>

namespace corvane {

std::string run_failure(const std::string& run, const pal::ProcessResult& r) {
  if (r.status == pal::RunStatus::failed_to_start) return run + " could not be started: " + std::strerror(r.error);
  if (r.status == pal::RunStatus::timed_out) return run + " did not end in time and was stopped";
  if (r.exit_code != 0) return run + " failed with exit code " + std::to_string(r.exit_code);
  return "";
}

}  // namespace corvane
