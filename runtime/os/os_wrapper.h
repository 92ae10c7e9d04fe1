// An Os that forwards every call to another one. Decorators (the agent's watch on the tool
// runs, the loopback-only machine of the Windows tests, fault injection) derive from it and
// override only the calls they change, so that a capability added to the Os reaches every
// wrapped backend unchanged.
#pragma once

#include <memory>

#include "runtime/os/os.h"

namespace pal {

class OsWrapper : public Os {
 public:
  explicit OsWrapper(std::unique_ptr<Os> target)
      : m_owned(std::move(target)), m_target(m_owned.get()) {}
  // Around an Os it does not own, which outlives the wrapper (the simulated world's machine).
  explicit OsWrapper(Os& target) : m_target(&target) {}

  // The reference is valid only as long as this wrapper lives.
  Os& target() { return *m_target; }

  std::int64_t now_ms() override { return m_target->now_ms(); }
  void sleep_ms(std::uint32_t ms) override { m_target->sleep_ms(ms); }
  void start_thread(std::function<void()> body) override { m_target->start_thread(std::move(body)); }
  void name_thread(const std::string& job) override { m_target->name_thread(job); }
  std::string exe_dir() override { return m_target->exe_dir(); }
  std::string windows_dir() override { return m_target->windows_dir(); }
  std::string log_dir() override { return m_target->log_dir(); }
  std::string data_dir() override { return m_target->data_dir(); }
  std::string host_name() override { return m_target->host_name(); }
  int adapters(std::vector<Adapter>& out) override { return m_target->adapters(out); }
  std::string link_mac() override { return m_target->link_mac(); }
  int arp_table(std::vector<ArpEntry>& out) override { return m_target->arp_table(out); }
  std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                         std::uint32_t& len) override {
    return m_target->send_arp(dest, src, mac, len);
  }
  int ping(const std::string& host) override { return m_target->ping(host); }
  std::uint32_t ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) override {
    return m_target->ip_in_receives(value, last_error);
  }
  int connections(std::vector<SocketEntry>& out) override { return m_target->connections(out); }
  int each_connection(const std::function<void(const SocketEntry&)>& fn) override {
    return m_target->each_connection(fn);
  }
  int replace_file(const std::string& path, const std::vector<FilePiece>& pieces,
                   std::string* why) override {
    return m_target->replace_file(path, pieces, why);
  }
  int read_file(const std::string& path, std::size_t max_bytes, std::string& out) override {
    return m_target->read_file(path, max_bytes, out);
  }
  int remove_file(const std::string& path) override { return m_target->remove_file(path); }
  int list_folder(const std::string& folder, std::vector<FolderEntry>& out) override {
    return m_target->list_folder(folder, out);
  }
  ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                            std::uint32_t timeout_ms) override {
    return m_target->run_process(cmd_line, workdir, timeout_ms);
  }
  RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override {
    return m_target->reg_get(key, name, value);
  }
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override {
    return m_target->reg_set(key, name, value);
  }
  RegStatus reg_delete(const std::string& key, const std::string& name) override {
    return m_target->reg_delete(key, name);
  }
  RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override {
    return m_target->reg_list(key, names);
  }

 private:
  std::unique_ptr<Os> m_owned;
  Os* m_target;
};

}  // namespace pal
