#include "runtime/agenthost/config_take.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

namespace {

// The collector's CA, the agent's certificate and its key: a name that leads nowhere is
// found here, not at the first incident the collector never gets.
std::string named_files_error(const AgentConfig& cfg, const std::string& file) {
  const struct {
    const char* key;
    const std::string& path;
    const char* what;
  } kFiles[] = {{"ca_file", cfg.sinks.relp.ca_file, "the collector's CA certificate"},
                {"cert_file", cfg.sinks.relp.cert_file, "this agent's certificate"},
                {"key_file", cfg.sinks.relp.key_file, "the key of this agent's certificate"}};
  for (const auto& f : kFiles) {
    if (f.path.empty()) continue;
    const std::string name = std::string("sinks.relp.") + f.key;
    struct stat st {};
    std::string why;
    if (::stat(f.path.c_str(), &st) != 0) why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "not a regular file";
    if (!why.empty())
      return cfg.origin_of(name, file) + ": " + name + " " + f.path + ": " + why + "; give the path of " + f.what +
             " (PEM)";
  }
  return "";
}

}  // namespace

std::string refusal(const TakenConfig& t) {
  for (const std::string* e : {&t.read_error, &t.parse_error, &t.plugin_error, &t.folders_error, &t.files_error,
                               &t.verdict.error})
    if (!e->empty()) return *e;
  return "";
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
      t.plugin_error = path + ": no plug-in given (plugin in the configuration or --plugin)";
    } else {
      t.m_plugin_fd.fd = open_trusted(t.cfg.plugin_path, why);
      // A library of the command line is the command's fault, the file's one the file's.
      if (t.m_plugin_fd.fd < 0)
        t.plugin_error = (o.plugin.empty() ? t.cfg.origin_of("plugin", path) + ": " : "") + "plug-in refused: " + why;
    }
  }
  if (o.check_folders && !folders_acceptable(t.cfg.folders, why)) t.folders_error = why;
  t.files_error = named_files_error(t.cfg, path);
  t.verdict = check_policies(t.cfg, path);
  return t;
}

}  // namespace corvane
