// A small in-memory Os for the utility library's tests: a settable clock, a registry map,
// scripted process runs, temp folders, and a record of every log line.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/os/os.h"

namespace qftest {

class FakeOs : public pal::Os {
 public:
  explicit FakeOs(std::string root);

  // The installed instance (set up by the test main).
  static FakeOs& get();

  std::int64_t now_ms() override { return now.load(); }
  void sleep_ms(std::uint32_t ms) override { now += ms; }
  void start_thread(std::function<void()> body) override;

  std::string exe_dir() override { return root_ + "/exe"; }
  std::string windows_dir() override { return root_ + "/windows"; }
  std::string log_dir() override { return root_ + "/logs"; }
  std::string data_dir() override { return root_ + "/data"; }
  std::string host_name() override { return "fake-host"; }

  int adapters(std::vector<pal::Adapter>& out) override { out.clear(); return 0; }
  std::string link_mac() override { return ""; }
  int arp_table(std::vector<pal::ArpEntry>& out) override { out.clear(); return 0; }
  std::uint32_t send_arp(std::uint32_t, std::uint32_t, std::uint8_t*) override { return 31; }
  int ping(const std::string&) override { return 1; }
  std::uint32_t ip_in_receives(std::uint32_t& value) override { value = 0; return 0; }
  int connections(std::vector<pal::SocketEntry>& out) override { out.clear(); return 0; }

  pal::ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms = pal::kDefaultRunTimeoutMs) override;

  pal::RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override;
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override;
  pal::RegStatus reg_delete(const std::string& key, const std::string& name) override;
  pal::RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override;

  void on_log_line(const std::string& log_name, const std::string& line) override;

  // ---- test controls ----
  const std::string& root() const { return root_; }
  // A fresh, empty folder under the root.
  std::string fresh_dir(const std::string& tag);

  std::atomic<std::int64_t> now{0};

  std::vector<std::pair<std::string, std::string>> log_lines();  // (log name, text)
  void clear_log_lines();

  // Registry behind the store's back.
  void reg_put(const std::string& key, const std::string& name, const std::string& value);
  bool reg_peek(const std::string& key, const std::string& name, std::string& value);
  std::atomic<bool> reg_set_fails{false};
  std::atomic<int> reg_get_calls{0};

  // The result of the next runs, and what they were given.
  void script_process(pal::ProcessResult r);
  std::vector<std::pair<std::string, std::string>> process_runs();  // (cmd line, workdir)

 private:
  std::string root_;
  std::mutex m_;
  int dir_seq_ = 0;
  std::vector<std::pair<std::string, std::string>> logs_;
  std::map<std::pair<std::string, std::string>, std::string> reg_;
  pal::ProcessResult next_run_;
  std::vector<std::pair<std::string, std::string>> runs_;
};

// Reads a whole file; empty when missing.
std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
// Lines of a text file, without the newlines.
std::vector<std::string> file_lines(const std::string& path);

}  // namespace qftest
