// The agent's Os: the Linux backend, with the tool runs the plug-in makes watched, so the
// host knows when an adapter block's enable runs after the check-in are done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/os/os_wrapper.h"

namespace corvane {

// The name shown for a thread of the plug-in: its job for the classes it is known to run,
// else the name given.
std::string thread_title(const std::string& name);

class AgentOs : public pal::OsWrapper {
 public:
  explicit AgentOs(std::unique_ptr<pal::Os> inner) : OsWrapper(std::move(inner)) {}

  // How many device-tool enable runs have ended since the process started.
  std::uint64_t enable_runs() const { return m_enable_runs.load(); }
  // Called after each registry write and each enable run, on the thread that made it, so
  // that the host looks at the block marker then rather than on a clock. Set before the
  // plug-in starts.
  void on_change(std::function<void()> fn) { m_on_change = std::move(fn); }

  // The plug-in's threads come named by their class; ps shows them by their job.
  void name_thread(const std::string& job) override { target().name_thread(thread_title(job)); }
  pal::ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms = pal::kDefaultRunTimeoutMs) override;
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
  std::atomic<std::uint64_t> m_enable_runs{0};
};

// True for the device tool's enable command line ("Torvane.exe enable ...").
bool is_enable_run(const std::string& cmd_line);

}  // namespace corvane
