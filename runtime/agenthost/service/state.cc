/*
 * Carries an AgentState to and from its JSON file, and supplies the boot clock. write_state()
 * builds the whole document and replaces the file in one go, so a reader gets the old account or
 * the new one, not a mixture. read_state() goes through the same keys and puts a default where one
 * is absent, so a key added or renamed on one side must change on the other too.
 */
#include "runtime/agenthost/service/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "runtime/os/portable_fs.h"

namespace corvane {

std::int64_t boot_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // Whole seconds and the rest are converted apart: 12 s and 345678901 ns give 12000 + 345 =
  // 12345.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool write_state(const std::string& folder, const AgentState& s, std::string* why) {
  nlohmann::json j = {{"pid", s.pid},
                      {"since_ms", s.since_ms},
                      {"restarts", s.restarts},
                      {"last_restart", s.last_restart},
                      {"protection", s.protection},
                      {"policy_id", s.policy_id},
                      {"policy_text", s.policy_text},
                      {"warnings", s.warnings},
                      {"refused", s.refused},
                      {"reloaded_boot_ms", s.reloaded_boot_ms},
                      {"plugin", s.plugin},
                      {"server_url", s.server_url},
                      {"means_warnings", s.means_warnings}};
  // The object is written only during a spell; its absence is how read_state() learns that nothing
  // is failing.
  if (!s.failing_what.empty())
    j["failing"] = {{"what", s.failing_what},
                    {"since_ms", s.failing_since_ms},
                    {"reason", s.failing_reason},
                    {"refused", s.failing_refused}};
  // Texts from the configuration may hold anything; replace what is not UTF-8.
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const pal::fs::Replaced r = pal::fs::atomic_replace(folder + "/" + kStateFileName, {{text.data(), text.size()}}, ".new");
  // The reason names the file the replacement stopped at, which r reports, and is given only to a
  // caller that asked for it.
  if (!r && why) *why = r.file + ": " + std::strerror(r.error);
  return static_cast<bool>(r);
}

bool read_state(const std::string& folder, AgentState& s) {
  std::ifstream in(folder + "/" + kStateFileName);
  if (!in) return false;
  // The false turns parse exceptions off: broken or empty text gives a discarded value, which the
  // next line refuses.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  // Up to here s is untouched, so a false return leaves the caller's values as they were.
  if (j.is_discarded() || !j.is_object()) return false;
  s.pid = j.value("pid", 0);
  s.since_ms = j.value("since_ms", std::int64_t{0});
  s.restarts = j.value("restarts", 0);
  s.last_restart = j.value("last_restart", "");
  s.protection = j.value("protection", "");
  s.policy_id = j.value("policy_id", "");
  s.policy_text = j.value("policy_text", "");
  s.refused = j.value("refused", "");
  s.reloaded_boot_ms = j.value("reloaded_boot_ms", std::int64_t{0});
  s.plugin = j.value("plugin", "");
  s.server_url = j.value("server_url", "");
  // Reset first, because s may be reused from an earlier read: a file without "failing" must not
  // leave an ended spell in it.
  s.failing_what.clear();
  s.failing_reason.clear();
  s.failing_since_ms = 0;
  s.failing_refused = 0;
  if (j.contains("failing") && j["failing"].is_object()) {
    const auto& f = j["failing"];
    s.failing_what = f.value("what", "");
    s.failing_since_ms = f.value("since_ms", std::int64_t{0});
    s.failing_reason = f.value("reason", "");
    s.failing_refused = f.value("refused", 0);
  }
  // Both lists are emptied before they are filled, or a second read into the same s would append
  // to the first. Items that are not strings are skipped.
  s.means_warnings.clear();
  if (j.contains("means_warnings") && j["means_warnings"].is_array())
    for (const auto& w : j["means_warnings"])
      if (w.is_string()) s.means_warnings.push_back(w.get<std::string>());
  s.warnings.clear();
  if (j.contains("warnings") && j["warnings"].is_array())
    for (const auto& w : j["warnings"])
      if (w.is_string()) s.warnings.push_back(w.get<std::string>());
  return true;
}

}  // namespace corvane
