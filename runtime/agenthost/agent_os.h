// The agent's Os: the Linux backend, with the tool runs the plug-in makes watched, so the
// host knows when an adapter block's enable runs after the check-in are done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/os/os.h"

namespace corvane {

// The name shown for a thread of the plug-in: its job for the classes it is known to run,
// else the name given.
std::string thread_title(const std::string& name);

class AgentOs : public pal::Os {
 public:
  explicit AgentOs(std::unique_ptr<pal::Os> inner) : m_in(std::move(inner)) {}

  // How many device-tool enable runs have ended since the process started.
  std::uint64_t enable_runs() const { return m_enable_runs.load(); }
  // Called after each registry write and each enable run, on the thread that made it, so
  // that the host looks at the block marker then rather than on a clock. Set before the
  // plug-in starts.
  void on_change(std::function<void()> fn) { m_on_change = std::move(fn); }

  std::int64_t now_ms() override { return m_in->now_ms(); }
  void sleep_ms(std::uint32_t ms) override { m_in->sleep_ms(ms); }
  void start_thread(std::function<void()> body) override { m_in->start_thread(std::move(body)); }
  // The plug-in's threads come named by their class; ps shows them by their job.
  void name_thread(const std::string& job) override { m_in->name_thread(thread_title(job)); }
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
  int each_connection(const std::function<void(const pal::SocketEntry&)>& fn) override {
    return m_in->each_connection(fn);
  }
  pal::ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms = pal::kDefaultRunTimeoutMs) override;
  pal::RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override {
    return m_in->reg_get(key, name, value);
  }
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override {
    const bool ok = m_in->reg_set(key, name, value);
    changed();
    return ok;
  }
  pal::RegStatus reg_delete(const std::string& key, const std::string& name) override {
    const pal::RegStatus st = m_in->reg_delete(key, name);
    changed();
    return st;
  }
  pal::RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override {
    return m_in->reg_list(key, names);
  }
  void on_log_line(const std::string& log_name, const std::string& line) override {
    m_in->on_log_line(log_name, line);
  }

 private:
  void changed() {
    if (m_on_change) m_on_change();
  }
  std::unique_ptr<pal::Os> m_in;
  std::function<void()> m_on_change;
  std::atomic<std::uint64_t> m_enable_runs{0};
};

// True for the device tool's enable command line ("Torvane.exe enable ...").
bool is_enable_run(const std::string& cmd_line);

}  // namespace corvane
