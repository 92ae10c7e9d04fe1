// The agent's Os: the Linux backend, with the tool runs the plug-in makes watched, so the
// host knows when an adapter block's enable runs after the check-in are done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/os/os_wrapper.h"

namespace corvane {

class AgentOs : public pal::OsWrapper {
 public:
  explicit AgentOs(std::unique_ptr<pal::Os> inner) : OsWrapper(std::move(inner)) {}

  // How many device-tool enable runs have ended since the process started.
  std::uint64_t enable_runs() const { return m_enable_runs.load(); }

  pal::ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                                 std::uint32_t timeout_ms = pal::kDefaultRunTimeoutMs) override;

 private:
  std::atomic<std::uint64_t> m_enable_runs{0};
};

// True for the device tool's enable command line ("Torvane.exe enable ...").
bool is_enable_run(const std::string& cmd_line);

}  // namespace corvane
