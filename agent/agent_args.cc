/*
 * Builds the command line's grammar with CLI11 and fills one Args, which the command functions
 * then read. CLI11 writes the option values straight into that struct while it parses; the
 * command's name, the copy of argv and the whole paths are added only after a parse that
 * succeeded. Help, version and usage errors arrive as exceptions and become an exit code here, so
 * no command starts after them.
 */
#include "agent/agent_args.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane {

int parse_args(int argc, char** argv, Args& a) {
  CLI::App app{"corvane-agent: hosts the network-outreach guard plug-in and reports on it", "corvane-agent"};
  app.set_version_flag("--version", std::string("corvane-agent ") + CORVANE_VERSION);
  app.add_option("-c,--config", a.config, "configuration file")->capture_default_str();
  app.add_option("--plugin", a.plugin, "plug-in library (overrides the configuration's)");
  // Zero commands is accepted so that a bare call gets past the parser and reaches the help text
  // below.
  app.require_subcommand(0, 1);
  // Has to come before the commands are added: a CLI11 subcommand copies this setting from its
  // parent when it is created.
  app.fallthrough();  // the global options may follow the command too: check --plugin LIB
  app.add_subcommand("run", "host the plug-in (the service's command)");
  CLI::App* st = app.add_subcommand(
      "status", "whether the agent runs, its protection, policy, blocks, reports, alarms, and what is wrong with the "
                "file on disk; exit 0 running, 3 not running, 150 running but the block cannot be applied, 1 failure");
  st->add_flag("--json", a.json, "print JSON (schema: /usr/share/doc/corvane-agent/status.schema.json)");
  CLI::App* rp = app.add_subcommand("reports", "the reports the management server acknowledged");
  rp->add_flag("--json", a.json, "print JSON (schema: /usr/share/doc/corvane-agent/reports.schema.json)");
  rp->add_flag("--pending", a.pending, "what the outbox holds that some destination has not acknowledged yet");
  rp->add_option("--since", a.since, "only those received since: YYYY-MM-DD[Thh:mm[:ss]] (local time) or an age such as 30m, 12h, 7d");
  app.add_subcommand("reload", "the running agent re-reads its configuration; exit 1 when it refuses it");
  app.add_subcommand("checkin", "the administrator's check-in after an adapter block: ends it and brings the links back");
  app.add_subcommand("uninstall", "tell the plug-in it is being uninstalled, then lift every block");
  app.add_subcommand("unblock", "lift every block (IP drop, links taken down, adapter-block marker)");
  CLI::App* ti = app.add_subcommand(
      "test-incident", "file a test incident through every destination of the running agent and wait until each "
                       "acknowledges it; exit 0 only when all did");
  ti->add_option("--timeout", a.timeout_s, "seconds to wait for the acknowledgements")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  CLI::App* ck = app.add_subcommand("check", "check a configuration and its policy as the agent would; non-zero when refused");
  ck->add_option("file", a.check_file, "the file (default: --config)");
  ck->add_flag("--strict", a.strict, "a warning fails too (exit 1)");
  ck->add_flag("--show-origin", a.show_origin, "print each setting with the file and line it came from (conf.d drop-ins)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the text and returns CLI11's own code, which differs by kind of error; all the
    // non-zero ones are folded into 2.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  for (int i = 0; i < argc; ++i) a.argv.push_back(argv[i]);
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
    return 0;
  }
  a.command = app.get_subcommands().front()->get_name();
  // Relative names are taken from the folder the command was given in; the inotify watch
  // and the re-exec need them whole.
  for (std::string* p : {&a.config, &a.plugin, &a.check_file}) {
    // An empty name means the option was not given and must stay empty, since check_command tests
    // a.plugin for that.
    if (p->empty() || (*p)[0] == '/') continue;
    char cwd[4096];
    // In /srv, "a.toml" becomes "/srv/a.toml". If getcwd fails, the name stays relative.
    if (::getcwd(cwd, sizeof cwd)) *p = std::string(cwd) + "/" + *p;
  }
  // Done after the loop, so the default is the config path already made whole.
  if (a.check_file.empty()) a.check_file = a.config;
  return -1;
}

}  // namespace corvane
