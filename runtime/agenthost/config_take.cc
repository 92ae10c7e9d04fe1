#include "runtime/agenthost/config_take.h"

#include <unistd.h>

#include <utility>

#include "runtime/agenthost/agent_folders.h"
#include "runtime/agenthost/trust.h"

namespace corvane {

TakenConfig::HeldFd& TakenConfig::HeldFd::operator=(HeldFd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

TakenConfig::HeldFd::~HeldFd() {
  if (fd >= 0) ::close(fd);
}

TakenConfig take_config(const std::string& path, const TakeOptions& o) {
  TakenConfig t;
  t.path = path;
  // The file names the code the agent loads and runs as root; anyone else may check any
  // text they can read (a FIFO or a device in its place is refused at once, not waited on).
  std::string why;
  if (!(o.trusted ? read_trusted(path, t.text, why) : read_regular(path, t.text, why))) {
    t.read_error = why;
    return t;
  }
  ConfigError err;
  if (!read_config_text(t.text, path, t.cfg, err)) {
    t.parse_error = err.text();
    return t;
  }
  if (!o.plugin.empty()) t.cfg.plugin_path = o.plugin;
  if (o.open_plugin) {
    if (t.cfg.plugin_path.empty()) {
      t.plugin_error = "no plug-in given (plugin in the configuration or --plugin)";
    } else {
      t.m_plugin_fd.fd = open_trusted(t.cfg.plugin_path, why);
      if (t.m_plugin_fd.fd < 0) t.plugin_error = "plug-in refused: " + why;
    }
  }
  if (o.check_folders && !folders_trusted(t.cfg.folders, why)) t.folders_error = why;
  t.verdict = check_policies(t.cfg, path);
  return t;
}

}  // namespace corvane
