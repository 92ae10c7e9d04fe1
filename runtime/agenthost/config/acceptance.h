// Whether a configuration is taken, judged one way wherever it is read: the agent's start,
// its reload, `check` and `status` refuse the same faults in the same order (the file, the
// folders, the plug-in, the files it names, the policy), so that what check passes a start
// takes. The commands that only need to know where the agent is judge the file alone.
#pragma once

#include <string>
#include <vector>

#include "runtime/agenthost/config/take.h"

namespace corvane {

enum class Stage {
  start,   // run: the plug-in opened for the load; the folders held (and made) by the start itself
  reload,  // the running agent re-reads it: as start, its folders walked again
  check,   // as start, touching nothing; another user's check reads any file it can read
  status,  // as check, for the refusal status shows
  query,   // reports, test-incident, reload, corvane-reg, and set_up (run, checkin, unblock,
           // uninstall) before it holds the folders: the file read, for where the agent is
};

// How each stage takes the file. as_root: the process runs as root (check and status walk
// the folders then; check trusts, opens and loads only then).
TakeOptions take_options(Stage s, const std::string& plugin, bool as_root);

struct Acceptance {
  // The step that refused it.
  enum class Step { none, file, folders, plugin, files, policy } step = Step::none;
  std::string refusal;                // empty: taken
  std::vector<std::string> warnings;  // each "file:line: ..."; check's the whole list
  bool taken() const { return refusal.empty(); }
};

Acceptance accept_config(const TakenConfig& t, Stage s);

}  // namespace corvane
