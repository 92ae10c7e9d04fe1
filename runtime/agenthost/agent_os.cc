#include "runtime/agenthost/agent_os.h"

namespace corvane {

bool is_enable_run(const std::string& cmd_line) {
  const auto tool = cmd_line.find("Torvane");
  return tool != std::string::npos && cmd_line.find(" enable ", tool) != std::string::npos;
}

pal::ProcessResult AgentOs::run_process(const std::string& cmd_line, const std::string& workdir,
                                        std::uint32_t timeout_ms) {
  pal::ProcessResult r = target().run_process(cmd_line, workdir, timeout_ms);
  // Counted however the run ended (a failed start, its deadline passed): the plug-in makes
  // its four runs whatever they return.
  if (is_enable_run(cmd_line)) ++m_enable_runs;
  return r;
}

}  // namespace corvane
