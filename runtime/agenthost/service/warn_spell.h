// A warning said once per spell: the first failure of a run of them is said (or one for
// another reason), the repeats are only counted, and the first success after them ends the
// spell with a notice. For what fails again at every try (the plug-in offers a refused report
// at each heartbeat).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace corvane {

class WarnSpell {
 public:
  // Whether to say this failure: the first of a spell, or one whose reason differs from the
  // last said in more than its figures.
  bool failed(const std::string& reason);
  // The notice to say when this success ends a spell ("what again, after N failures"); empty
  // when none was running.
  std::string succeeded(const std::string& what);

 private:
  std::mutex m_mu;
  bool m_on = false;
  std::string m_reason;  // without its figures
  std::int64_t m_count = 0;
};

}  // namespace corvane
