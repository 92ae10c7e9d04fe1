// The agent's Os: the Linux backend, with the tool runs the plug-in makes watched, so the
// host knows when an adapter block's enable runs after the check-in are done, and what the
// tools say and the plug-in's own error lines reach the agent's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/agenthost/agent_log.h"
#include "runtime/agenthost/plugin_log_relay.h"
#include "runtime/os/os_wrapper.h"

namespace corvane {

class AgentOs : public pal::OsWrapper {
 public:
  using LogFn = std::function<void(LogLevel, const std::string&)>;

  explicit AgentOs(std::unique_ptr<pal::Os> inner) : OsWrapper(std::move(inner)) {}

  // Where the tools' lines and failures and the plug-in's error lines go (nowhere until
  // set); queue_path is the plug-in's report queue file. Set once, before the plug-in runs.
  void set_log(LogFn log, const std::string& queue_path);

  // How many device-tool enable runs have ended since the process started.
  std::uint64_t enable_runs() const { return m_enable_runs.load(); }

  pal::ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms = pal::kDefaultRunTimeoutMs) override;

 private:
  std::atomic<std::uint64_t> m_enable_runs{0};
  LogFn m_log;
  std::unique_ptr<PluginLogRelay> m_relay;
  // Each tool's last failure (command line, how it ended), empty after a run that worked.
  struct LastFailure {
    std::string what;
    std::string lines;  // its output, each line between newlines
  };
  std::mutex m_mu;
  std::map<std::string, LastFailure> m_last_failure;
};

// What one tool run said and how it ended, as lines for the agent's log: each output line
// with the tool's name; the device tool's failure (the links are then not as the plug-in
// wants them) as a warning with its exit code. Other tools' failures are routine: the
// downloader fails whenever the outside host is out of reach.
// say_failure false: a failure already said (the warning is left out).
void log_tool_run(const std::string& cmd_line, const pal::ProcessResult& r, const AgentOs::LogFn& log,
                  bool say_failure = true);

// True for the device tool's enable command line ("Torvane.exe enable ...").
bool is_enable_run(const std::string& cmd_line);

}  // namespace corvane
