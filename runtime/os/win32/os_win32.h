// The Windows backend of the Os: the registry, IP Helper, the process and folder calls of
// the machine it runs on.
#pragma once

#include <memory>
#include <string>

#include "runtime/os/os.h"

namespace pal {

struct Win32OsConfig {
  // Empty: the folder of the running executable (the agent's), as the agent's tools and
  // files live beside it.
  std::string exe_dir;
  std::string log_dir;   // empty: "log" in exe_dir
  std::string data_dir;  // empty: "data" in exe_dir
  unsigned ping_timeout_ms = 1000;  // how long ping waits for the echo reply
};

// Makes the Windows Os; the caller installs it with install_os.
std::unique_ptr<Os> make_win32_os(const Win32OsConfig& config);

}  // namespace pal
