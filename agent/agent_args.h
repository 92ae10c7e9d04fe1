// corvane-agent's command line: one parser for every command.
#pragma once

#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* kDefaultConfig = "/etc/corvane-agent/corvane-agent.toml";

struct Args {
  std::string config = kDefaultConfig;
  std::string plugin;
  std::string command;
  bool json = false;
  bool strict = false;
  bool pending = false;
  bool show_origin = false;
  std::string since;
  std::string check_file;
  int timeout_s = 30;             // test-incident --timeout
  std::vector<std::string> argv;  // as started, for the re-exec
};

// Returns -1 to go on, else the exit code: 0 after --help or --version (on stdout), 2 after a
// usage error (on stderr). Relative paths are made whole.
int parse_args(int argc, char** argv, Args& a);

}  // namespace corvane
