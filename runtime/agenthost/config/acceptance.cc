#include "runtime/agenthost/config/acceptance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "runtime/agenthost/config/journal_use.h"
#include "runtime/agenthost/config/policy_lint.h"
#include "runtime/agenthost/config/server_warning.h"
#include "runtime/agenthost/config/tls_files.h"
#include "runtime/agenthost/config/trust.h"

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

// What check says of a configuration the agent would take without a word. The owner and
// mode of the tools and the RELP TLS files matter only where the agent's checks ran (as root).
std::vector<std::string> check_warnings(const TakenConfig& t) {
  const AgentConfig& cfg = t.cfg;
  const std::string& file = t.path;
  std::vector<std::string> out = t.verdict.warnings;
  for (auto& w : lint_config_text(t.text, file)) out.push_back(std::move(w));
  for (const ConfigText& d : t.dropins)
    for (auto& w : lint_config_text(d.text, d.file)) out.push_back(std::move(w));
  if (const std::string w = plain_http_warning(cfg.server_url); !w.empty())
    out.push_back(cfg.origin_of("server.url", file) + ": " + w);
  if (t.how.trusted)
    for (auto& w : tool_warnings(cfg, file)) out.push_back(std::move(w));
  if (const std::string w = journal_warning(cfg.sinks); !w.empty())
    out.push_back(cfg.origin_of("sinks.journal", file) + ": " + w);
  if (t.how.trusted)
    for (auto& w : relp_tls_findings(cfg, file)) out.push_back(std::move(w));
  return out;
}

}  // namespace

TakeOptions take_options(Stage s, const std::string& plugin, bool as_root) {
  TakeOptions o;
  o.plugin = plugin;
  switch (s) {
    case Stage::start:
      // The start holds the folders itself, making the missing ones: the same walk.
      break;
    case Stage::reload:
      o.check_folders = true;  // a folder made unsafe since the start is not trusted any more
      break;
    case Stage::check:
      // As root through the agent's own checks of owner and mode, which matter only to the
      // agent (it runs as root); anyone may check any text they can read.
      o.trusted = o.open_plugin = o.check_folders = as_root;
      break;
    case Stage::status:
      o.check_folders = as_root;
      break;
    case Stage::query:
      o.open_plugin = false;
      break;
  }
  return o;
}

Acceptance accept_config(const TakenConfig& t, Stage s) {
  Acceptance a;
  using Step = Acceptance::Step;
  const std::pair<Step, const std::string*> steps[] = {
      {Step::file, &t.read_error},      {Step::file, &t.parse_error}, {Step::folders, &t.folders_error},
      {Step::plugin, &t.plugin_error},  {Step::files, &t.files_error}, {Step::policy, &t.verdict.error}};
  for (const auto& [step, error] : steps) {
    if (s == Stage::query && step != Step::file) break;
    if (error->empty()) continue;
    a.step = step;
    a.refusal = *error;
    break;
  }
  if (s == Stage::query || a.step == Step::file) return a;
  a.warnings = s == Stage::check ? check_warnings(t) : t.verdict.warnings;
  return a;
}

}  // namespace corvane
