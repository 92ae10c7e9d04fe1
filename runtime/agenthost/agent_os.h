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

#include "runtime/agenthost/protection/tool_run.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/agenthost/service/plugin_log_relay.h"
#include "runtime/os/os_wrapper.h"

namespace corvane {

// The name shown for a thread of the plug-in: its job for the classes it is known to run,
// else the name given.
std::string thread_title(const std::string& name);

class AgentOs : public pal::OsWrapper {
 public:
  using LogFn = std::function<void(LogLevel, const std::string&)>;

  explicit AgentOs(std::unique_ptr<pal::Os> inner) : OsWrapper(std::move(inner)) {}

  // Where the tools' lines and failures and the plug-in's error lines go (nowhere until
  // set); queue_path is the plug-in's report queue file. Set once, before the plug-in runs.
  void set_log(LogFn log, const std::string& queue_path);

  // How many device-tool enable runs have ended since the process started.
  std::uint64_t enable_runs() const { return m_enable_runs.load(); }
  // Called after each registry write and each enable run, on the thread that made it, so
  // that the host looks at the block marker then rather than on a clock. Set before the
  // plug-in starts.
  void on_change(std::function<void()> fn) { m_on_change = std::move(fn); }
  // Called after each device-tool disable run with why it failed, empty when it worked: the
  // adapter block is in force only while those runs work. unrecorded says why the links went
  // down without a record of their addresses and routes (the tool's exit 3), empty when they
  // were recorded. Set before the plug-in starts.
  using DisableFn = std::function<void(const std::string& failure, const std::string& unrecorded)>;
  void on_disable_run(DisableFn fn) { m_on_disable = std::move(fn); }
  // Called before each device-tool enable run starts, on the thread that makes it: what
  // holds the links down must let go first. Set before the plug-in starts.
  void before_enable_run(std::function<void()> fn) { m_before_enable = std::move(fn); }

  // The plug-in's threads come named by their class; ps shows them by their job.
  void name_thread(const std::string& job) override { target().name_thread(thread_title(job)); }
  pal::ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms) override;
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override {
    const bool ok = target().reg_set(key, name, value);
    changed();
    return ok;
  }
  pal::RegStatus reg_delete(const std::string& key, const std::string& name) override {
    const pal::RegStatus st = target().reg_delete(key, name);
    changed();
    return st;
  }

 private:
  void changed() {
    if (m_on_change) m_on_change();
  }
  std::function<void()> m_on_change;
  DisableFn m_on_disable;
  std::function<void()> m_before_enable;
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
// And for its disable command line.
bool is_disable_run(const std::string& cmd_line);
// Why a disable run that exited with kTorvaneUnrecorded wrote no record: the tool's last
// error line, without its name.
std::string unrecorded_reason(const std::string& output);

}  // namespace corvane
