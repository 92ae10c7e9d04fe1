// The agent's commands, a file each (cmd_<name>.cc), all called alike with the command line
// as read: run, checkin, unblock and uninstall, which act on the plug-in's world, and status,
// check, reload, reports and test-incident, which read its state or ask the running agent
// without hosting the plug-in. Each returns the process's exit code (those that set up the
// plug-in's world end the process themselves).
#pragma once

#include <cstdint>
#include <string>

#include "agent/agent_args.h"

namespace corvane {

class TakenConfig;
// The configuration as the commands that only look take it (Stage::query: no plug-in
// opened); false after saying on stderr why it was refused.
bool take_query_config(const std::string& path, TakenConfig& out);

// The wall clock, in ms since the epoch.
std::int64_t now_ms();

// Exit codes of status, as service managers read them.
inline constexpr int kStatusRunning = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusNotRunning = 3;
// Runs, but cannot apply the block its policy needs (LSB keeps 150-199 for the program's own).
inline constexpr int kStatusProtectionFailing = 150;

using Command = int (*)(const Args& a);
int run_command(const Args& a);
// The administrator's check-in after an adapter block; the log says who did it.
int checkin_command(const Args& a);
int unblock_command(const Args& a);
int uninstall_command(const Args& a);
int status_command(const Args& a);
int check_command(const Args& a);
int reload_command(const Args& a);
int reports_command(const Args& a);
// A test incident through every destination of the running agent.
int test_incident_command(const Args& a);

// The command of that name, nullptr for none.
Command command_named(const std::string& name);

// "--since": a local date and time, or an age back from now (30m, 12h, 7d); false when neither.
bool parse_since(const std::string& s, std::int64_t now_ms, std::int64_t& out);

// Texts of times (time_text.cc). Times as the JSON outputs carry them: ISO 8601, local time with its offset
// ("2026-12-25T09:30:00.250+01:00").
std::string iso_time(std::int64_t epoch_ms);
// nft's remaining time ("7h59m44s400ms") in seconds; -1 when it cannot be read.
double nft_duration_s(const std::string& text);

}  // namespace corvane
