#include "agent/status_report.h"

#include <utility>

namespace corvane {

namespace {
// The words of docs/schema/status.schema.json; the running agent writes the same.
constexpr std::pair<Protection, const char*> kWords[] = {
    {Protection::not_running, "not running"},
    {Protection::starting, "starting"},
    {Protection::no_policy, "no policy in force"},
    {Protection::monitoring, "monitoring"},
    {Protection::adapter_block, "holding an adapter block"},
    {Protection::ip_drop, "holding an IP drop"},
    {Protection::restarting, "restarting"},
    {Protection::stopped, "stopped"},
    {Protection::failing, "failing"},
};
}  // namespace

const char* protection_word(Protection p) {
  for (const auto& [state, word] : kWords)
    if (state == p) return word;
  return "";
}

Protection protection_of_word(const std::string& word) {
  for (const auto& [state, w] : kWords)
    if (word == w) return state;
  return Protection::other;
}

const char* status_protection_word(const StatusReport& r) {
  return r.protection == Protection::other ? r.protection_said.c_str() : protection_word(r.protection);
}

}  // namespace corvane
