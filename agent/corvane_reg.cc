// corvane-reg: reads and writes values of the agent's registry store (HKEY_LOCAL_MACHINE
// key paths). The administrator's check-in is:
//   corvane-reg delete 'SOFTWARE\PavonixAppSys\CorvaneAgent' snm_findnc
#include <strings.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/agenthost/config/acceptance.h"
#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/protection/checkin_note.h"
#include "runtime/agenthost/protection/unblock.h"
#include "runtime/os/linux/os_linux.h"

namespace {

// The store itself failed (refused file, database error): not the same as a missing value.
int store_failed() {
  // Gives the exit code as well as the message, so that main can return it directly from any verb.
  std::fputs("corvane-reg: the registry store could not be read or written\n", stderr);
  return 1;
}

// Takes "HKLM\..." and "HKEY_LOCAL_MACHINE\..." as well as the bare path.
bool key_path(std::string k, std::string& out) {
  // At most one root is cut off, and its case must match: "HKLM\SOFTWARE\X" becomes "SOFTWARE\X".
  // A root with nothing behind it leaves an empty key, which the next test refuses.
  for (const char* root : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
    std::string r = root;
    if (k.size() >= r.size() && k.compare(0, r.size(), r) == 0) {
      k = k.substr(r.size());
      break;
    }
  }
  if (k.empty() || k.front() == '\\' || k.back() == '\\') return false;
  // Read as unsigned char, the bytes of UTF-8 text above 0x7f do not turn negative and so are not
  // mistaken for control characters.
  for (unsigned char c : k)
    if (c < 0x20 || c == '/') return false;
  out = k;
  return true;
}

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

// What parse_args hands to main. The length of args depends on the verb: 2 for list, 3 for get and
// delete, 4 for set; main indexes it on that understanding.
struct RegArgs {
  std::string config = "/etc/corvane-agent/corvane-agent.toml";
  std::vector<std::string> args;  // verb, key, then name and value as the verb takes them
};

// Returns -1 to go on, else the exit code: 0 after --help or --version, 2 after a usage error.
int parse_args(int argc, char** argv, RegArgs& a) {
  CLI::App app{"corvane-reg: values of the agent's registry store.\n"
               "KEY is a key path under HKEY_LOCAL_MACHINE, e.g. SOFTWARE\\PavonixAppSys\\CorvaneAgent",
               "corvane-reg"};
  app.set_version_flag("--version", std::string("corvane-reg ") + CORVANE_VERSION);
  app.add_option("-c,--config", a.config, "the agent's configuration file")->capture_default_str();
  // No verb at all is let through here, so that the code below can answer it with the help text
  // and exit code 0 instead of a parse error.
  app.require_subcommand(0, 1);
  // Shared by all the verbs: at most one subcommand is accepted, so only its options fill them.
  // CLI11 keeps references to them, so they must outlive the parse.
  std::string key, name, value;
  struct Verb {
    const char* name;
    const char* help;
    bool has_name, has_value;
  } verbs[] = {{"get", "print a value", true, false},
               {"set", "write a value", true, true},
               {"delete", "remove a value (the check-in: delete the marker snm_findnc)", true, false},
               {"list", "the value names under a key", false, false}};
  for (const Verb& v : verbs) {
    CLI::App* sub = app.add_subcommand(v.name, v.help);
    sub->add_option("key", key, "key path")->required();
    if (v.has_name) sub->add_option("name", name, "value name")->required();
    if (v.has_value) sub->add_option("value", value, "value text")->required();
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error. It gives 0 for the first two; CLI11's
    // various error codes all become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
    return 0;
  }
  const std::string verb = app.get_subcommands().front()->get_name();
  char cwd[4096];
  // A relative path is joined to the current folder: "a.toml" in /tmp becomes "/tmp/a.toml". If
  // getcwd fails, the path stays as given.
  if (!a.config.empty() && a.config[0] != '/' && ::getcwd(cwd, sizeof cwd)) a.config = std::string(cwd) + "/" + a.config;
  a.args = {verb, key};
  if (verb != "list") a.args.push_back(name);
  if (verb == "set") a.args.push_back(value);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  RegArgs ra;
  if (int rc = parse_args(argc, argv, ra); rc >= 0) return rc;
  const std::string& config = ra.config;
  const std::vector<std::string>& args = ra.args;
  const std::string verb = args[0];
  const size_t want = args.size();
  std::string key;
  if (!key_path(args[1], key)) {
    std::fprintf(stderr, "corvane-reg: bad key path \"%s\"\n", args[1].c_str());
    return 2;
  }
  if (want >= 3 && args[2].empty()) {
    std::fputs("corvane-reg: empty value name\n", stderr);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("corvane-reg: must run as root\n", stderr);
    return 1;
  }
  // The file names the store it writes as root: it is trusted as the agent trusts it.
  const corvane::TakenConfig taken = corvane::take_config(config, corvane::take_options(corvane::Stage::query, "", true));
  if (const corvane::Acceptance a = corvane::accept_config(taken, corvane::Stage::query); !a.taken()) {
    std::fprintf(stderr, "corvane-reg: configuration refused: %s\n", a.refusal.c_str());
    return 1;
  }
  pal::LinuxOsConfig folders = taken.cfg.folders;
  folders.registry_read_only = verb == "get" || verb == "list";  // a look makes no store
  std::unique_ptr<pal::Os> os = pal::make_linux_os(folders);
  if (verb == "get") {
    std::string v;
    const pal::RegStatus st = os->reg_get(key, args[2], v);
    if (st == pal::RegStatus::error) return store_failed();
    if (st != pal::RegStatus::found) {
      std::fprintf(stderr, "corvane-reg: no value \"%s\" under %s\n", args[2].c_str(), key.c_str());
      return 1;
    }
    std::printf("%s\n", v.c_str());
  } else if (verb == "set") {
    if (!os->reg_set(key, args[2], args[3])) {
      std::fputs("corvane-reg: set failed\n", stderr);
      return 1;
    }
    std::printf("%s set under %s\n", args[2].c_str(), key.c_str());
  } else if (verb == "delete") {
    // The check-in: the running agent records who removed the marker from this note.
    const bool checkin = ::strcasecmp(key.c_str(), corvane::kAgentKey) == 0 && ::strcasecmp(args[2].c_str(), corvane::kMarkerName) == 0;
    std::string note_err;
    const pal::RegStatus st =
        checkin ? corvane::remove_marker_noting_who(*os, folders.data_dir, &note_err) : os->reg_delete(key, args[2]);
    if (!note_err.empty())
      std::fprintf(stderr, "corvane-reg: the agent will not know who checked in: %s\n", note_err.c_str());
    if (st == pal::RegStatus::error) return store_failed();
    if (st != pal::RegStatus::found) {
      std::fprintf(stderr, "corvane-reg: no value \"%s\" under %s\n", args[2].c_str(), key.c_str());
      return 1;
    }
    std::printf("%s removed from %s\n", args[2].c_str(), key.c_str());
  } else {
    std::vector<std::string> names;
    if (os->reg_list(key, names) == pal::RegStatus::error) return store_failed();
    for (const auto& n : names) std::printf("%s\n", n.c_str());
  }
  return 0;
}
