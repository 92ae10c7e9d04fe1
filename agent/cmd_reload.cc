// `reload`: the running agent re-reads its configuration, and the command says whether it
// was taken, so that `systemctl reload` (whose ExecReload= this is) fails when the edit is
// refused. The files are judged by the agent itself; the command only asks and waits.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/commands.h"
#include "runtime/agenthost/config/acceptance.h"
#include "runtime/agenthost/service/lock.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/agenthost/service/state.h"

namespace corvane {

int reload_command(const Args& a) {
  // Only where the agent keeps its state is needed: a file it would refuse still names it
  // where its [folders] can be read.
  const TakenConfig t = take_config(a.config, take_options(Stage::query, a.plugin, true));
  const Acceptance readable = accept_config(t, Stage::query);
  const std::string& data = t.cfg.folders.data_dir;
  const int pid = lock_holder(data);
  if (pid <= 0 && !readable.taken()) {
    // Unread, the file does not say where the agent is: the agent, seeing the edit, refuses
    // it for this same reason (one reading for both).
    std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", one_line(readable.refusal).c_str());
    return 1;
  }
  if (pid <= 0) {
    std::fprintf(stderr, "corvane-agent: no agent runs on %s%s\n", data.c_str(),
                 pid < 0 ? " (its lock is held, but by whom cannot be read)" : "");
    return 1;
  }
  const std::int64_t asked = boot_ms();
  if (::kill(pid, SIGHUP) != 0) {
    std::fprintf(stderr, "corvane-agent: the agent (pid %d) cannot be asked to reload: %s\n", pid, std::strerror(errno));
    return 1;
  }
  // The reload itself takes milliseconds; the plug-in is handed the configuration within it.
  constexpr int kWaitMs = 20000, kStepMs = 50;
  for (int waited = 0; waited <= kWaitMs; waited += kStepMs) {
    AgentState st;
    if (read_state(data, st) && st.pid == pid && st.reloaded_boot_ms >= asked) {
      if (st.refused.empty()) {
        std::printf("configuration taken by the agent (pid %d)\n", pid);
        return 0;
      }
      // "YYYY-MM-DD hh:mm:ss why": the time is this moment's.
      const std::string why = st.refused.size() > 20 ? st.refused.substr(20) : st.refused;
      std::fprintf(stderr, "corvane-agent: configuration refused, the one in force stays: %s\n", one_line(why).c_str());
      return 1;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      std::fprintf(stderr, "corvane-agent: the agent (pid %d) ended before it answered\n", pid);
      return 1;
    }
    ::usleep(kStepMs * 1000);
  }
  std::fprintf(stderr, "corvane-agent: the agent (pid %d) did not answer within %d s\n", pid, kWaitMs / 1000);
  return 1;
}

}  // namespace corvane
