#include "runtime/agenthost/agent_os.h"

#include <cstring>

#include "HProcess.h"
#include "runtime/agenthost/protection/drop.h"

namespace corvane {

std::string thread_title(const std::string& name) {
  static const std::pair<const char*, const char*> jobs[] = {
      {"HSuperNetoutMgr", "netout-monitor"},  // gateway watch, detection, the block
      {"HTestCanPing", "probe-ping"},
      {"HTestOurJboss", "probe-http"},
      {"HTestNetCommBytes", "probe-traffic"},
  };
  for (const auto& [cls, job] : jobs)
    if (name == cls) return job;
  return name;
}

namespace {

// The non-empty lines of a tool's output.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    if (e > p) lines.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return lines;
}

}  // namespace

bool is_enable_run(const std::string& cmd_line) {
  const auto tool = cmd_line.find("Torvane");
  return tool != std::string::npos && cmd_line.find(" enable ", tool) != std::string::npos;
}

pal::ProcessResult AgentOs::run_process(const std::string& cmd_line, const std::string& workdir,
                                        std::uint32_t timeout_ms) {
  if (m_before_enable && is_enable_run(cmd_line)) m_before_enable();
  pal::ProcessResult r = target().run_process(cmd_line, workdir, timeout_ms);
  // The links went down, unrecorded: the block the plug-in asked for is in force, so it is told
  // the run worked; the host warns of the record.
  const bool disable = m_on_disable && is_disable_run(cmd_line);
  std::string unrecorded;
  if (disable && r.status == pal::RunStatus::exited && r.exit_code == kTorvaneUnrecorded)
    unrecorded = unrecorded_reason(r.output);
  auto told = [&] {
    if (!unrecorded.empty()) r.exit_code = 0;
    return r;
  };
  // Counted however the run ended (a failed start, its deadline passed): the plug-in makes
  // its four runs whatever they return.
  if (is_enable_run(cmd_line)) {
    ++m_enable_runs;
    changed();
  }
  // Without the tool's lines, which come in no fixed order: the same failure reads the same.
  const std::string disable_failure = unrecorded.empty() ? run_failure("Torvane disable", r) : "";
  if (!m_log) {
    if (disable) m_on_disable(disable_failure, unrecorded);
    return told();
  }
  // The same failure again (the plug-in repeats its disable every 2 s during a block) is not
  // said again, nor the lines it said last time, until a run works.
  const bool failed = r.status != pal::RunStatus::exited || r.exit_code != 0;
  const std::string failure =
      failed ? cmd_line + "\n" + std::to_string(static_cast<int>(r.status)) + " " + std::to_string(r.exit_code) : "";
  pal::ProcessResult said = r;
  bool again = false;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    // By tool: the downloader's runs between two of the device tool's change nothing.
    LastFailure& last = m_last_failure[cmd_line.substr(0, cmd_line.find(' '))];
    again = failed && failure == last.what;
    if (again) {
      said.output.clear();
      for (const std::string& l : split_lines(r.output))
        if (last.lines.find("\n" + l + "\n") == std::string::npos) said.output += l + "\n";
    }
    last.what = failure;
    last.lines = "\n";
    if (failed)
      for (const std::string& l : split_lines(r.output)) last.lines += l + "\n";
  }
  // A failed disable is a failure to protect, said by the fault handler at error priority:
  // not a second time here as a warning.
  log_tool_run(cmd_line, said, m_log, !again && !disable);
  if (disable) m_on_disable(disable_failure, unrecorded);
  return told();
}

void AgentOs::set_log(LogFn log, const std::string& queue_path) {
  m_log = std::move(log);
  m_relay = std::make_unique<PluginLogRelay>(m_log, queue_path, [this] { return target().now_ms(); });
  pal::add_log_listener(m_relay.get());
}

void log_tool_run(const std::string& cmd_line, const pal::ProcessResult& r, const AgentOs::LogFn& log,
                  bool say_failure) {
  std::vector<std::string> args = HCmdLine::split(cmd_line);
  if (args.empty()) return;
  std::string tool = args[0];
  if (tool.size() > 4 && (tool.compare(tool.size() - 4, 4, ".exe") == 0 || tool.compare(tool.size() - 4, 4, ".EXE") == 0))
    tool.resize(tool.size() - 4);
  const bool device_tool = tool == "Torvane";
  const LogLevel said = device_tool ? LogLevel::info : LogLevel::debug;
  for (const std::string& l : split_lines(r.output))
    log(said, l.compare(0, tool.size() + 1, tool + ":") == 0 ? l : tool + ": " + l);
  if (!device_tool || !say_failure) return;
  const std::string failure = run_failure(tool + (args.size() > 1 ? " " + args[1] : std::string()), r);
  if (!failure.empty()) log(LogLevel::warning, failure);
}

std::string unrecorded_reason(const std::string& output) {
  // The tool's last error line says what kept the record from being written.
  std::string why;
  for (const std::string& l : split_lines(output))
    if (l.compare(0, 9, "Torvane: ") == 0) why = l.substr(9);
  return why.empty() ? "Torvane disable exited with " + std::to_string(kTorvaneUnrecorded) : why;
}

bool is_disable_run(const std::string& cmd_line) {
  const auto tool = cmd_line.find("Torvane");
  return tool != std::string::npos && cmd_line.find(" disable ", tool) != std::string::npos;
}

}  // namespace corvane
