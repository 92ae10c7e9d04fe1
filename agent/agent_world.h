// The process-wide parts every command that touches the plug-in's world needs (run, checkin,
// unblock, uninstall), and their set-up from the configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/agent_args.h"
#include "agent/plugin_loader.h"
#include "runtime/agenthost/agent_config.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/agent_log.h"
#include "runtime/agenthost/agent_os.h"
#include "runtime/agenthost/alarm_center.h"

namespace corvane {

struct World {
  AgentConfig cfg;
  AgentLog log;
  std::unique_ptr<AlarmCenter> alarms;
  std::unique_ptr<AgentHost> host;
  AgentOs* os = nullptr;
};

// Lives until the process ends once set_up made it: the plug-in's threads use it.
inline World* g_world = nullptr;

std::int64_t now_ms();

// Reads the configuration through a checked descriptor; false with "file:line: reason".
bool read_config(const std::string& path, AgentConfig& out, std::string& why);
// A failure that ends the command: under the service manager a journal line at error
// priority, so that "journalctl -p err" finds it; elsewhere on stderr as every tool does.
void say_fatal(AgentLog& log, const std::string& text);
// The configuration taken, its folders held, the log open, and the Os and the Host installed
// (before the plug-in is touched); false after saying why.
bool set_up(const Args& a, bool echo_log);
// Opens and checks the plug-in; the descriptor stays open for the load.
int open_plugin(const AgentConfig& cfg, std::string& why);
// Opens, checks and loads the plug-in; false after saying why.
bool load(World& w, Plugin& p);

}  // namespace corvane
