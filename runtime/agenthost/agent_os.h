// The agent's Os: the Linux backend, with the tool runs the plug-in makes watched, so the
// host knows when an adapter block's enable runs after the check-in are done, and what the
// tools say and the plug-in's own error lines reach the agent's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/agenthost/agent_log.h"
#include "runtime/agenthost/plugin_log_relay.h"
#include "runtime/os/os.h"

namespace corvane {

class AgentOs : public pal::Os {
 public:
  using LogFn = std::function<void(LogLevel, const std::string&)>;

  explicit AgentOs(std::unique_ptr<pal::Os> inner) : m_in(std::move(inner)) {}

  // Where the tools' lines and failures and the plug-in's error lines go (nowhere until
  // set); queue_path is the plug-in's report queue file. Set once, before the plug-in runs.
  void set_log(LogFn log, const std::string& queue_path);

  // How many device-tool enable runs have ended since the process started.
  std::uint64_t enable_runs() const { return m_enable_runs.load(); }

  std::int64_t now_ms() override { return m_in->now_ms(); }
  void sleep_ms(std::uint32_t ms) override { m_in->sleep_ms(ms); }
  void start_thread(std::function<void()> body) override { m_in->start_thread(std::move(body)); }
  std::string exe_dir() override { return m_in->exe_dir(); }
  std::string windows_dir() override { return m_in->windows_dir(); }
  std::string log_dir() override { return m_in->log_dir(); }
  std::string data_dir() override { return m_in->data_dir(); }
  std::string host_name() override { return m_in->host_name(); }
  int adapters(std::vector<pal::Adapter>& out) override { return m_in->adapters(out); }
  std::string link_mac() override { return m_in->link_mac(); }
  int arp_table(std::vector<pal::ArpEntry>& out) override { return m_in->arp_table(out); }
  std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[6]) override {
    return m_in->send_arp(dest, src, mac);
  }
  int ping(const std::string& host) override { return m_in->ping(host); }
  std::uint32_t ip_in_receives(std::uint32_t& value) override { return m_in->ip_in_receives(value); }
  int connections(std::vector<pal::SocketEntry>& out) override { return m_in->connections(out); }
  pal::ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms = pal::kDefaultRunTimeoutMs) override;
  pal::RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override {
    return m_in->reg_get(key, name, value);
  }
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override {
    return m_in->reg_set(key, name, value);
  }
  pal::RegStatus reg_delete(const std::string& key, const std::string& name) override {
    return m_in->reg_delete(key, name);
  }
  pal::RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override {
    return m_in->reg_list(key, names);
  }
  void on_log_line(const std::string& log_name, const std::string& line) override {
    m_in->on_log_line(log_name, line);
    if (m_relay) m_relay->line(line);
  }

 private:
  std::unique_ptr<pal::Os> m_in;
  std::atomic<std::uint64_t> m_enable_runs{0};
  LogFn m_log;
  std::unique_ptr<PluginLogRelay> m_relay;
};

// What one tool run said and how it ended, as lines for the agent's log: each output line
// with the tool's name; the device tool's failure (the links are then not as the plug-in
// wants them) as a warning with its exit code. Other tools' failures are routine: the
// downloader fails whenever the outside host is out of reach.
void log_tool_run(const std::string& cmd_line, const pal::ProcessResult& r, const AgentOs::LogFn& log);

// True for the device tool's enable command line ("Torvane.exe enable ...").
bool is_enable_run(const std::string& cmd_line);

}  // namespace corvane
