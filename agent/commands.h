// The agent's commands, a file each: run, unblock and uninstall, which act on the plug-in's
// world, and status, check, checkin and reports, which read or mend its state without hosting
// it. Each returns the process's exit code.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/agenthost/agent_config.h"

namespace corvane {

class AgentLog;
struct Args;

struct CommandOptions {
  std::string config;   // the configuration file, a whole path
  std::string plugin;   // --plugin, empty for the configuration's
  std::string file;     // check's FILE (default: config)
  std::string since;    // reports --since
  bool json = false;
  bool strict = false;  // check --strict: a warning fails too
  bool pending = false;  // reports --pending: what the outbox still holds
  bool show_origin = false;  // check --show-origin: each setting with the file and line it came from
  int timeout_s = 30;    // test-incident --timeout
};

class TakenConfig;
// The configuration as the commands that only look take it (no plug-in opened); false after
// saying on stderr why it was refused.
bool take_query_config(const std::string& path, TakenConfig& out);

// The wall clock, in ms since the epoch.
std::int64_t now_ms();

// Exit codes of status, as service managers read them.
inline constexpr int kStatusRunning = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusNotRunning = 3;
// Runs, but cannot apply the block its policy needs (LSB keeps 150-199 for the program's own).
inline constexpr int kStatusProtectionFailing = 150;

// The commands that host the plug-in or act on its world (cmd_run.cc, cmd_unblock.cc).
int run_command(const Args& a);
int unblock_command(const Args& a);
int uninstall_command(const Args& a);

int status_command(const CommandOptions& o);
int check_command(const CommandOptions& o);
int reload_command(const CommandOptions& o);
// The administrator's check-in after an adapter block; the log says who did it.
int checkin_command(const AgentConfig& cfg, AgentLog& log);
int reports_command(const CommandOptions& o);
// A test incident through every destination of the running agent (cmd_test_incident.cc).
int test_incident_command(const CommandOptions& o);
// "--since": a local date and time, or an age back from now (30m, 12h, 7d); false when neither.
bool parse_since(const std::string& s, std::int64_t now_ms, std::int64_t& out);

// Times as the JSON outputs carry them: ISO 8601, local time with its offset
// ("2026-12-25T09:30:00.250+01:00").
std::string iso_time(std::int64_t epoch_ms);
// "2026-12-25 09:30:00" (local) back to epoch ms; -1 when it is not one.
std::int64_t parse_local_time(const std::string& text);
// nft's remaining time ("7h59m44s400ms") in seconds; -1 when it cannot be read.
double nft_duration_s(const std::string& text);

}  // namespace corvane
