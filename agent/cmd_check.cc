// `check`: the checks of start and reload on a file, and the mistakes that the agent would
// take without a word, touching nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/plugin_loader.h"
#include "runtime/agenthost/config/policy_check.h"
#include "runtime/agenthost/config/policy_lint.h"
#include "runtime/agenthost/config/server_warning.h"
#include "runtime/agenthost/config/take.h"
#include "runtime/agenthost/config/tls_files.h"
#include "runtime/agenthost/config/trust.h"
#include "runtime/agenthost/delivery/destinations.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

// The tools the plug-in runs by name from the agent folder: one that is there but would be
// refused is found now, not at the block that needs it.
std::vector<std::string> tool_warnings(const AgentConfig& cfg, const std::string& file) {
  std::vector<std::string> out;
  const std::string& dir = cfg.folders.exe_dir;
  std::string why;
  const int dfd = open_trusted_dir(dir, false, why);
  if (dfd < 0) return out;  // made by the start; the folders' own check tells the rest
  for (const char* name : {"Torvane", "Fetchwell"}) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const int fd = open_trusted_tool(dfd, dir, name, why);
    if (fd >= 0) ::close(fd);
    else out.push_back(cfg.origin_of("folders.exe_dir", file) + ": the plug-in's tool " + name + " would not be run: " + why);
  }
  ::close(dfd);
  return out;
}

}  // namespace

int check_command(const Args& a) {
  const std::string& file = a.check_file.empty() ? a.config : a.check_file;
  // As root through the agent's own checks of owner and mode, which matter only to the agent
  // (it runs as root): the folders, the tools and the plug-in too, loaded whole as `run`
  // loads it.
  const bool as_root = ::geteuid() == 0;
  TakeOptions how;
  how.plugin = a.plugin;
  how.trusted = as_root;
  how.open_plugin = as_root;
  how.check_folders = as_root;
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
  const std::string lib_from = a.plugin.empty() ? t.cfg.origin_of("plugin", file) + ": " : "corvane-agent: ";
  if (!t.plugin_error.empty()) {
    std::fprintf(stderr, "%s%s\n", a.plugin.empty() ? "" : "corvane-agent: ", t.plugin_error.c_str());
    return 1;
  }
  // As root the library run would load; anyone may try one given on the command line.
  const bool load = as_root || !a.plugin.empty();
  if (load) {
    // The library stays loaded until the process ends.
    Plugin p;
    std::string why;
    const int fd = t.release_plugin_fd();
    const bool loaded = fd >= 0 ? load_plugin_fd(fd, t.cfg.plugin_path, p, why) : load_plugin(t.cfg.plugin_path, p, why);
    if (fd >= 0) ::close(fd);
    if (!loaded) {
      std::fprintf(stderr, "%s%s\n", lib_from.c_str(), why.c_str());
      return 1;
    }
  }
  const PolicyVerdict& v = t.verdict;
  std::vector<std::string> warnings = lint_config_text(t.text, file);
  for (const ConfigText& d : t.dropins)
    for (auto& w : lint_config_text(d.text, d.file)) warnings.push_back(std::move(w));
  warnings.insert(warnings.begin(), v.warnings.begin(), v.warnings.end());
  if (const std::string w = plain_http_warning(t.cfg.server_url); !w.empty())
    warnings.push_back(t.cfg.origin_of("server.url", file) + ": " + w);
  if (as_root)
    for (auto& w : tool_warnings(t.cfg, file)) warnings.push_back(std::move(w));
  if (const std::string w = journal_warning(t.cfg.sinks); !w.empty())
    warnings.push_back(t.cfg.origin_of("sinks.journal", file) + ": " + w);
  // The agent refuses RELP TLS files others could change; the owner and mode matter as root.
  if (as_root)
    for (std::string& w : relp_tls_findings(t.cfg, file)) warnings.push_back(std::move(w));
  for (const auto& w : warnings) std::printf("warning: %s\n", w.c_str());
  if (a.show_origin)
    for (const auto& [name, at] : t.cfg.origins)
      std::printf("%s: %s = %s\n", at.text().c_str(), name.c_str(), one_line(at.value).c_str());
  if (const std::string refused = refusal(t); !refused.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", refused.c_str());
    return 1;
  }
  if (v.has_policy) std::printf("policy in force would be %s \"%s\"\n", v.policy_id.c_str(), one_line(v.text).c_str());
  else std::printf("no policy would be in force\n");
  if (!a.plugin.empty()) std::printf("plug-in %s loads\n", t.cfg.plugin_path.c_str());
  std::fflush(stdout);
  if (a.strict && !warnings.empty()) {
    std::fprintf(stderr, "%s: %zu warning(s): refused under --strict\n", file.c_str(), warnings.size());
    return 1;
  }
  return 0;
}

}  // namespace corvane
