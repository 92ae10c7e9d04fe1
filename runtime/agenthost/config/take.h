// Taking a configuration file: the one path by which the agent's start, its reload, `check`,
// `status`, `reports` and corvane-reg come to a configuration. Every step that applies is
// run and its outcome kept; accept_config (acceptance.h) judges them, in one order for all.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/config/policy_check.h"

namespace corvane {

struct TakeOptions {
  std::string plugin;          // --plugin: replaces the file's plug-in
  bool trusted = true;         // the file through the owner and mode checks (else any readable one)
  bool open_plugin = true;     // the plug-in opened through those checks and held, for a load
  bool check_folders = false;  // the folders walked from / (those a start would make: the folder above)
};

class TakenConfig {
 public:
  std::string path;
  TakeOptions how;          // as it was taken
  std::string text;         // the file as read
  std::vector<ConfigText> dropins;  // conf.d/*.toml beside it, in the order they were merged
  std::string read_error;   // the file could not be read (or was refused): nothing else ran
  std::string parse_error;  // "file:line: reason"; cfg keeps the defaults then, but for the
                            // folders the file's [folders] gives (where to find the agent)
  AgentConfig cfg;          // with --plugin applied
  std::string plugin_error;   // "plug-in refused: ..." or that none is named
  std::string folders_error;  // when asked for
  std::string files_error;    // a file the configuration names (the collector's CA, a key) is not there
  PolicyVerdict verdict;      // once parsed

  bool file_ok() const { return read_error.empty() && parse_error.empty(); }
  const std::string& file_error() const { return read_error.empty() ? parse_error : read_error; }
  // The held plug-in descriptor (-1 when none was opened or it was refused).
  int plugin_fd() const { return m_plugin_fd.fd; }
  // Hands the descriptor over to the caller, who closes it.
  int release_plugin_fd() { return std::exchange(m_plugin_fd.fd, -1); }

 private:
  friend TakenConfig take_config(const std::string& path, const TakeOptions& o);
  // Closed with the configuration unless handed over; moves with it.
  struct HeldFd {
    int fd = -1;
    HeldFd() = default;
    HeldFd(HeldFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    HeldFd& operator=(HeldFd&& o) noexcept;
    ~HeldFd();
  } m_plugin_fd;
};

// The file and then its drop-ins (conf.d/*.toml beside it, by name), each later one's
// settings over the earlier ones'.
TakenConfig take_config(const std::string& path, const TakeOptions& o);

// Where the drop-ins of a configuration file are: conf.d beside it.
std::string dropin_folder(const std::string& config_path);

}  // namespace corvane
