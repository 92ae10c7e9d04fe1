// `check`: the checks of start and reload on a file, and the mistakes that the agent would
// take without a word, touching nothing.
#include <unistd.h>

#include <cstdio>

#include "agent/commands.h"
#include "agent/plugin_loader.h"
#include "runtime/agenthost/agent_log.h"
#include "runtime/agenthost/policy_check.h"
#include "runtime/agenthost/policy_lint.h"
#include "runtime/agenthost/server_warning.h"
#include "runtime/agenthost/trust.h"

namespace corvane {

namespace {

// The file's text; as root through the agent's own checks of owner and mode, which matter
// only to the agent (it runs as root): anyone else may check any text they can read.
bool read_text(const std::string& path, std::string& text, std::string& why) {
  if (::geteuid() == 0) {
    if (read_trusted(path, text, why)) return true;
    why = "refused: " + why;
    return false;
  }
  // A FIFO or a device in the file's place is refused at once, not waited on.
  return read_regular(path, text, why);
}

// Opens and loads the library as `run` does; the library stays loaded until the process ends.
bool load_as_run(const std::string& path, std::string& why) {
  Plugin p;
  if (::geteuid() != 0) return load_plugin(path, p, why);
  const int fd = open_trusted(path, why);
  if (fd < 0) {
    why = "plug-in refused: " + why;
    return false;
  }
  const bool ok = load_plugin_fd(fd, path, p, why);
  ::close(fd);
  return ok;
}

}  // namespace

int check_command(const CommandOptions& o) {
  const std::string& file = o.file.empty() ? o.config : o.file;
  std::string text, why;
  if (!read_text(file, text, why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  AgentConfig cfg;
  ConfigError err;
  if (!read_config_text(text, file, cfg, err)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  // A library given on the command line is loaded whole; the file's is checked for owner and
  // mode as root (its message then names the file that names it).
  if (!o.plugin.empty()) {
    if (!load_as_run(o.plugin, why)) {
      std::fprintf(stderr, "corvane-agent: %s\n", why.c_str());
      return 1;
    }
  } else if (::geteuid() == 0) {
    const int fd = cfg.plugin_path.empty() ? -1 : open_trusted(cfg.plugin_path, why);
    if (fd < 0) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(),
                   cfg.plugin_path.empty() ? "no plug-in named (plugin, or --plugin)" : ("plug-in refused: " + why).c_str());
      return 1;
    }
    ::close(fd);
  }
  PolicyVerdict v = check_policies(cfg, file);
  std::vector<std::string> warnings = lint_config_text(text, file);
  warnings.insert(warnings.begin(), v.warnings.begin(), v.warnings.end());
  if (const std::string w = plain_http_warning(cfg.server_url); !w.empty()) warnings.push_back(w);
  for (const auto& w : warnings) std::printf("warning: %s\n", w.c_str());
  if (!v.ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", v.error.c_str());
    return 1;
  }
  if (v.has_policy) std::printf("policy in force would be %s \"%s\"\n", v.policy_id.c_str(), one_line(v.text).c_str());
  else std::printf("no policy would be in force\n");
  if (!o.plugin.empty()) std::printf("plug-in %s loads\n", o.plugin.c_str());
  std::fflush(stdout);
  if (o.strict && !warnings.empty()) {
    std::fprintf(stderr, "%s: %zu warning(s): refused under --strict\n", file.c_str(), warnings.size());
    return 1;
  }
  return 0;
}

}  // namespace corvane
