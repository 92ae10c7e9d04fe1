#include "runtime/agenthost/config_take.h"

#include <unistd.h>

#include <utility>

#include "runtime/agenthost/agent_folders.h"
#include "runtime/agenthost/trust.h"

namespace corvane {

TakenConfig::~TakenConfig() {
  if (m_plugin_fd >= 0) ::close(m_plugin_fd);
}

TakenConfig::TakenConfig(TakenConfig&& o) noexcept { *this = std::move(o); }

TakenConfig& TakenConfig::operator=(TakenConfig&& o) noexcept {
  if (this == &o) return *this;
  if (m_plugin_fd >= 0) ::close(m_plugin_fd);
  path = std::move(o.path);
  text = std::move(o.text);
  read_error = std::move(o.read_error);
  parse_error = std::move(o.parse_error);
  cfg = std::move(o.cfg);
  plugin_error = std::move(o.plugin_error);
  folders_error = std::move(o.folders_error);
  verdict = std::move(o.verdict);
  m_plugin_fd = std::exchange(o.m_plugin_fd, -1);
  return *this;
}

int TakenConfig::release_plugin_fd() { return std::exchange(m_plugin_fd, -1); }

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
      t.m_plugin_fd = open_trusted(t.cfg.plugin_path, why);
      if (t.m_plugin_fd < 0) t.plugin_error = "plug-in refused: " + why;
    }
  }
  if (o.check_folders && !folders_trusted(t.cfg.folders, why)) t.folders_error = why;
  t.verdict = check_policies(t.cfg, path);
  return t;
}

}  // namespace corvane
