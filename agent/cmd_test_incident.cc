// `test-incident`: the administrator's proof that what the agent files reaches every
// destination. The running agent files a test incident (kind test-incident, "TEST ONLY" in
// its text) at the command's request; each destination's acknowledgement is read from the
// outbox, where the agent keeps the position each one has acknowledged.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "agent/commands.h"
#include "runtime/agenthost/config/take.h"
#include "runtime/agenthost/delivery/outbox.h"
#include "runtime/agenthost/service/lock.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/agenthost/test_incident.h"

namespace corvane {

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string one_decimal(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", s);
  return b;
}

}  // namespace

int test_incident_command(const Args& a) {
  TakenConfig t;
  if (!take_query_config(a.config, t)) return 1;
  const std::string& data_dir = t.cfg.folders.data_dir;
  const int pid = lock_holder(data_dir);
  if (pid == 0) {
    std::fprintf(stderr, "corvane-agent: no agent runs (systemctl start corvane-agent): nothing to test\n");
    return 1;
  }
  const auto t0 = clock_type::now();
  const auto deadline = t0 + std::chrono::seconds(a.timeout_s);
  TestRequest req;
  req.id = new_report_id();
  if (const char* s = std::getenv("SUDO_USER")) req.sudo_user = s;
  std::string why;
  ::unlink((data_dir + "/" + kTestAnswerName).c_str());
  if (!write_test_request(data_dir, req, &why)) {
    std::fprintf(stderr, "corvane-agent: %s\n", why.c_str());
    return 1;
  }
  std::optional<TestAnswer> answer;
  while (clock_type::now() < deadline) {
    answer = read_test_answer(data_dir);
    if (answer && answer->id == req.id) break;
    answer.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!answer) {
    ::unlink((data_dir + "/" + kTestRequestName).c_str());
    std::fprintf(stderr, "corvane-agent: the running agent (pid %d) did not take the test incident within %d s\n", pid,
                 a.timeout_s);
    return 1;
  }
  ::unlink((data_dir + "/" + kTestAnswerName).c_str());
  if (answer->seq <= 0) {
    std::fprintf(stderr, "corvane-agent: the running agent (pid %d) did not file the test incident: %s\n", pid,
                 answer->error.c_str());
    return 1;
  }
  std::printf("test incident %s filed by the running agent (pid %d) for %zu destination(s)\n", req.id.c_str(), pid,
              answer->destinations.size());
  std::fflush(stdout);
  Outbox box;
  if (!box.open_read(data_dir + "/outbox.db", &why)) {
    std::fprintf(stderr, "corvane-agent: the outbox cannot be read: %s\n", why.c_str());
    return 1;
  }
  std::map<std::string, double> delivered;  // each destination's acknowledgement, seconds after the request
  std::map<std::string, DestinationState> last;
  while (true) {
    std::vector<DestinationState> states;
    if (box.destinations(states))
      for (const DestinationState& d : states) {
        last[d.name] = d;
        if (d.acked_seq >= answer->seq && !delivered.count(d.name)) delivered[d.name] = seconds_since(t0);
      }
    bool all = true;
    for (const auto& n : answer->destinations) all = all && delivered.count(n);
    if (all || clock_type::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int failing = 0;
  for (const auto& n : answer->destinations) {
    if (delivered.count(n)) {
      std::printf("  %s: delivered (%s s)\n", n.c_str(), one_decimal(delivered[n]).c_str());
      continue;
    }
    ++failing;
    const auto it = last.find(n);
    if (it == last.end())
      std::printf("  %s: FAILING: no longer a destination of the running agent\n", n.c_str());
    else if (!it->second.last_error.empty())
      std::printf("  %s: FAILING: %s (%lld attempt(s))\n", n.c_str(), one_line(it->second.last_error).c_str(),
                  static_cast<long long>(it->second.failures));
    else
      std::printf("  %s: FAILING: not acknowledged within %d s\n", n.c_str(), a.timeout_s);
  }
  if (failing) {
    std::printf("%d of %zu destination(s) did not acknowledge the test incident within %d s\n", failing,
                answer->destinations.size(), a.timeout_s);
    return 1;
  }
  std::printf("every destination acknowledged the test incident\n");
  return 0;
}

}  // namespace corvane
