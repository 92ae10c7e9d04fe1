// `check`: the checks of start and reload on a file, and the mistakes that the agent would
// take without a word, touching nothing.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/plugin_loader.h"
#include "runtime/agenthost/config/acceptance.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

int check_command(const Args& a) {
  const std::string& file = a.check_file.empty() ? a.config : a.check_file;
  // As root the folders, the tools and the plug-in too, loaded whole as `run` loads it.
  const bool as_root = ::geteuid() == 0;
  TakenConfig t = take_config(file, take_options(Stage::check, a.plugin, as_root));
  const Acceptance acc = accept_config(t, Stage::check);
  if (!t.read_error.empty()) {
    std::fprintf(stderr, "%s%s\n", as_root ? "refused: " : "", t.read_error.c_str());
    return 1;
  }
  if (acc.step == Acceptance::Step::file) {
    std::fprintf(stderr, "%s\n", acc.refusal.c_str());
    return 1;
  }
  // A refused library of the command line is the command's fault, the file's one the file's.
  const std::string lib_from = a.plugin.empty() ? t.cfg.origin_of("plugin", file) + ": " : "corvane-agent: ";
  if (acc.step == Acceptance::Step::plugin) {
    std::fprintf(stderr, "%s%s\n", a.plugin.empty() ? "" : "corvane-agent: ", acc.refusal.c_str());
    return 1;
  }
  // As root the library run would load, once the configuration is taken (a start refuses
  // before it loads); anyone may try one given on the command line.
  const bool load = as_root || !a.plugin.empty();
  if (load && acc.taken()) {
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
  for (const auto& w : acc.warnings) std::printf("warning: %s\n", w.c_str());
  if (a.show_origin)
    for (const auto& [name, at] : t.cfg.origins)
      std::printf("%s: %s = %s\n", at.text().c_str(), name.c_str(), one_line(at.value).c_str());
  if (!acc.taken()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", acc.refusal.c_str());
    return 1;
  }
  if (v.has_policy) std::printf("policy in force would be %s \"%s\"\n", v.policy_id.c_str(), one_line(v.text).c_str());
  else std::printf("no policy would be in force\n");
  if (!a.plugin.empty()) std::printf("plug-in %s loads\n", t.cfg.plugin_path.c_str());
  std::fflush(stdout);
  if (a.strict && !acc.warnings.empty()) {
    std::fprintf(stderr, "%s: %zu warning(s): refused under --strict\n", file.c_str(), acc.warnings.size());
    return 1;
  }
  return 0;
}

}  // namespace corvane
