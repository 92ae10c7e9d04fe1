#include "runtime/agenthost/service/warn_spell.h"

namespace corvane {

namespace {
// "the outbox is full (9999 entries, 4096 bytes)" is the same reason at every count.
std::string without_figures(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c < '0' || c > '9') out += c;
  return out;
}
}  // namespace

bool WarnSpell::failed(const std::string& reason) {
  std::lock_guard<std::mutex> lk(m_mu);
  const std::string key = without_figures(reason);
  const bool say = !m_on || key != m_reason;
  m_on = true;
  m_reason = key;
  ++m_count;
  return say;
}

std::string WarnSpell::succeeded(const std::string& what) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_on) return "";
  const std::int64_t n = m_count;
  m_on = false;
  m_reason.clear();
  m_count = 0;
  return what + " again, after " + std::to_string(n) + (n == 1 ? " failure" : " failures");
}

}  // namespace corvane
