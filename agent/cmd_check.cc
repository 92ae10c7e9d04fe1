// `check`: the checks of start and reload on a file, and the mistakes that the agent would
// take without a word, touching nothing.
#include <unistd.h>

#include <cstdio>

#include "agent/commands.h"
#include "agent/plugin_loader.h"
#include "runtime/agenthost/agent_log.h"
#include "runtime/agenthost/config_take.h"
#include "runtime/agenthost/policy_check.h"
#include "runtime/agenthost/policy_lint.h"
#include "runtime/agenthost/server_warning.h"
#include "runtime/agenthost/tls_files.h"

namespace corvane {

int check_command(const CommandOptions& o) {
  const std::string& file = o.file.empty() ? o.config : o.file;
  // As root through the agent's own checks of owner and mode, which matter only to the agent
  // (it runs as root); the plug-in then too, and a library given on the command line is
  // loaded whole, as `run` loads it.
  const bool as_root = ::geteuid() == 0;
  TakeOptions how;
  how.plugin = o.plugin;
  how.trusted = as_root;
  how.open_plugin = as_root;
  TakenConfig t = take_config(file, how);
  if (!t.read_error.empty()) {
    std::fprintf(stderr, "%s%s\n", as_root ? "refused: " : "", t.read_error.c_str());
    return 1;
  }
  if (!t.parse_error.empty()) {
    std::fprintf(stderr, "%s\n", t.parse_error.c_str());
    return 1;
  }
  // A refused library of the command line is the command's fault, the file's one the file's.
  if (!t.plugin_error.empty()) {
    if (o.plugin.empty()) std::fprintf(stderr, "%s: %s\n", file.c_str(), t.plugin_error.c_str());
    else std::fprintf(stderr, "corvane-agent: %s\n", t.plugin_error.c_str());
    return 1;
  }
  if (!o.plugin.empty()) {
    // The library stays loaded until the process ends.
    Plugin p;
    std::string why;
    const int fd = t.release_plugin_fd();
    const bool loaded = fd >= 0 ? load_plugin_fd(fd, o.plugin, p, why) : load_plugin(o.plugin, p, why);
    if (fd >= 0) ::close(fd);
    if (!loaded) {
      std::fprintf(stderr, "corvane-agent: %s\n", why.c_str());
      return 1;
    }
  }
  const PolicyVerdict& v = t.verdict;
  std::vector<std::string> warnings = lint_config_text(t.text, file);
  warnings.insert(warnings.begin(), v.warnings.begin(), v.warnings.end());
  if (const std::string w = plain_http_warning(t.cfg.server_url); !w.empty()) warnings.push_back(w);
  // The agent refuses RELP TLS files others could change; the owner and mode matter as root.
  if (as_root)
    for (std::string& w : relp_tls_findings(t.cfg.sinks.relp, t.text, file)) warnings.push_back(std::move(w));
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
