// The process-wide parts every command that touches the plug-in's world needs (run, checkin,
// unblock, uninstall), and their set-up from the configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/agent_args.h"
#include "agent/plugin_loader.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/agent_os.h"
#include "runtime/agenthost/alarms/center.h"
#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/config/take.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

struct Hosting {
  TakenConfig taken;  // the configuration as start took it, the plug-in held for the load
  AgentConfig& cfg = taken.cfg;
  AgentLog log;
  std::unique_ptr<AlarmCenter> alarms;
  std::unique_ptr<AgentHost> host;
  AgentOs* os = nullptr;
};

// Lives until the process ends once set_up made it: the plug-in's threads use it.
inline Hosting* g_hosting = nullptr;

// A failure that ends the command: under the service manager a journal line at error
// priority, so that "journalctl -p err" finds it; elsewhere on stderr as every tool does.
void say_fatal(AgentLog& log, const std::string& text);
// The configuration taken, its folders held, the log open, and the Os and the Host installed
// (before the plug-in is touched); false after saying why.
bool set_up(const Args& a, bool echo_log);
// Lifts every block it can see (lift_blocks) and prints and logs what that did, each line
// under who; true when nothing failed. block_held: the adapter block's marker was there.
bool lift_and_say(Hosting& w, const std::string& who, bool block_held = false);
// Loads the plug-in that set_up opened and checked; false after saying why.
bool load(Hosting& w, Plugin& p);

}  // namespace corvane
