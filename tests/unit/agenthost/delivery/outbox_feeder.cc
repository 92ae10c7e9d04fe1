// Stands in for the plug-in over the real core: hands reports "r<first>".."r<last>" to
// report_to_core, one by one, and prints "taken N" once the core has taken report N;
// then waits until the outbox is empty and prints "drained". Killed at any moment by the
// test, which then starts it again from the first report not taken.
//   outbox_feeder DATA_DIR SERVER_URL FIRST LAST
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_host.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string dir = argv[1];
  corvane::AgentConfig cfg;
  cfg.server_url = argv[2];
  cfg.server_timeout_ms = 1000;
  cfg.sinks.journal = false;
  cfg.sinks.retry_first_s = 1;
  cfg.sinks.retry_max_s = 1;
  corvane::AlarmCenter alarms(60000);
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  corvane::AgentHost host(cfg, alarms, [](const std::string&) {}, now);
  std::string why;
  if (!host.open_outbox(dir + "/outbox.db", &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  host.start_delivery();
  const int first = std::atoi(argv[3]), last = std::atoi(argv[4]);
  for (int i = first; i <= last; ++i) {
    UnauthorizedAccessReport_Local r;
    r.mstr_pid = HString("P");
    r.mi_function = 0x8000;
    r.mstr_evidence = HString(("r" + std::to_string(i)).c_str());
    int status = -1;
    host.report_to_core("HostSecurity", "UnauthAccess", {r}, 0, status);
    if (status != 0) return 1;
    std::printf("taken %d\n", i);
    std::fflush(stdout);
  }
  while (host.outbox()->count() != 0) ::usleep(20000);
  std::printf("drained\n");
  std::fflush(stdout);
  ::pause();
}
