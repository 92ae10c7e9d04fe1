// Arbitrary texts as the agent's configuration file: reading ends with either a whole,
// checked configuration or an error with its reason, never a half-read one.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/config/server_url.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool folder_ok(const std::string& f) {
  // The root folder alone may end in a slash: "/" passes, "/var/" does not.
  return !f.empty() && f[0] == '/' && (f.size() == 1 || f.back() != '/') &&
         f.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::AgentConfig cfg;
  cfg.plugin_path = "untouched";
  cfg.heartbeat_s = -7;
  corvane::ConfigError err;
  if (!corvane::read_config_text(text, "agent.toml", cfg, err)) {
    check(cfg.plugin_path == "untouched" && cfg.heartbeat_s == -7 && cfg.policies.empty());
    check(!err.reason.empty() && err.line >= 0 && err.file == "agent.toml");
    return 0;
  }
  check(cfg.heartbeat_s >= 1 && cfg.heartbeat_s <= 86400);
  check(cfg.repop_s >= 1 && cfg.repop_s <= 86400);
  check(cfg.online_check_s >= 1 && cfg.server_timeout_ms >= 100);
  if (!cfg.server_url.empty()) {
    check(cfg.server_url.rfind("http://", 0) == 0 || cfg.server_url.rfind("https://", 0) == 0);
    check(cfg.server_url.back() != '/');
    for (unsigned char c : cfg.server_url) check(c > ' ' && c != 0x7f && c != '?' && c != '#');
    // Kept as the client reads it: read again, it is the same.
    corvane::ServerUrl again;
    std::string why;
    check(corvane::parse_server_url(cfg.server_url, again, why) && again.url == cfg.server_url);
  }
  if (cfg.server_proxy && !cfg.server_proxy->empty()) {
    std::string again, why;
    check(corvane::parse_proxy_url(*cfg.server_proxy, again, why) && again == *cfg.server_proxy);
  }
  for (const std::string* f : {&cfg.folders.exe_dir, &cfg.folders.windows_dir, &cfg.folders.log_dir,
                               &cfg.folders.data_dir, &cfg.folders.registry_path})
    check(folder_ok(*f));
  std::set<std::string> ids;
  for (const pal::PolicyEntry& p : cfg.policies) {
    check(!p.pid.empty() && ids.insert(p.pid).second);
    check(p.functions.size() == p.types.size());
  }
  for (const auto& [pid, text] : cfg.alarm_texts) check(ids.count(pid) == 1);
  return 0;
}
