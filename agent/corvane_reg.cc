// corvane-reg: reads and writes values of the agent's registry store (HKEY_LOCAL_MACHINE
// key paths). The administrator's check-in is:
//   corvane-reg delete 'SOFTWARE\PavonixAppSys\CorvaneAgent' snm_findnc
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/agenthost/agent_config.h"
#include "runtime/os/linux/os_linux.h"

namespace {

int usage() {
  std::fputs(
      "usage: corvane-reg [--config FILE] get KEY NAME\n"
      "       corvane-reg [--config FILE] set KEY NAME VALUE\n"
      "       corvane-reg [--config FILE] delete KEY NAME\n"
      "       corvane-reg [--config FILE] list KEY\n"
      "KEY is a key path under HKEY_LOCAL_MACHINE, e.g. SOFTWARE\\PavonixAppSys\\CorvaneAgent\n",
      stderr);
  return 2;
}

// The store itself failed (refused file, database error): not the same as a missing value.
int store_failed() {
  std::fputs("corvane-reg: the registry store could not be read or written\n", stderr);
  return 1;
}

// Takes "HKLM\..." and "HKEY_LOCAL_MACHINE\..." as well as the bare path.
bool key_path(std::string k, std::string& out) {
  for (const char* root : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
    std::string r = root;
    if (k.size() >= r.size() && k.compare(0, r.size(), r) == 0) {
      k = k.substr(r.size());
      break;
    }
  }
  if (k.empty() || k.front() == '\\' || k.back() == '\\') return false;
  for (unsigned char c : k)
    if (c < 0x20 || c == '/') return false;
  out = k;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config = "/etc/corvane-agent/corvane-agent.toml";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (!s.empty() && s[0] == '-') {
      std::fprintf(stderr, "corvane-reg: unknown option \"%s\"\n", s.c_str());
      return usage();
    } else {
      args.push_back(s);
    }
  }
  if (args.empty()) return usage();
  const std::string verb = args[0];
  const size_t want = verb == "get" || verb == "delete" ? 3 : verb == "set" ? 4 : verb == "list" ? 2 : 0;
  if (!want) {
    std::fprintf(stderr, "corvane-reg: unknown command \"%s\"\n", verb.c_str());
    return usage();
  }
  if (args.size() != want) return usage();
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
  corvane::AgentConfig cfg;
  corvane::ConfigError err;
  if (!corvane::read_config_file(config, cfg, err)) {
    std::fprintf(stderr, "corvane-reg: configuration refused: %s\n", err.text().c_str());
    return 1;
  }
  std::unique_ptr<pal::Os> os = pal::make_linux_os(cfg.folders);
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
  } else if (verb == "delete") {
    const pal::RegStatus st = os->reg_delete(key, args[2]);
    if (st == pal::RegStatus::error) return store_failed();
    if (st != pal::RegStatus::found) {
      std::fprintf(stderr, "corvane-reg: no value \"%s\" under %s\n", args[2].c_str(), key.c_str());
      return 1;
    }
  } else {
    std::vector<std::string> names;
    if (os->reg_list(key, names) == pal::RegStatus::error) return store_failed();
    for (const auto& n : names) std::printf("%s\n", n.c_str());
  }
  return 0;
}
