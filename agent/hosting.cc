#include "agent/hosting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "agent/commands.h"
#include "audit/HAuditArchive.h"
#include "runtime/agenthost/alarms/sinks.h"
#include "runtime/agenthost/config/acceptance.h"
#include "runtime/agenthost/config/folders.h"
#include "runtime/agenthost/config/trust.h"
#include "runtime/agenthost/protection/unblock.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os.h"

namespace corvane {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say_fatal(AgentLog& log, const std::string& text) {
  if (log.to_journal()) log.error(text);
  else std::fprintf(stderr, "corvane-agent: %s\n", text.c_str());
}

bool set_up(const Args& a, bool echo_log) {
  static Hosting w;
  g_hosting = &w;
  w.taken = take_config(a.config, take_options(Stage::start, a.plugin, true));
  // The rest is judged once the folders are held (Stage::start, by run).
  if (const Acceptance readable = accept_config(w.taken, Stage::query); !readable.taken()) {
    say_fatal(w.log, "configuration refused: " + readable.refusal);
    return false;
  }
  std::string why;
  ::umask(077);
  // Held for the process: the tools are run from the held agent folder.
  static HeldFolders held;
  if (!held.hold(w.cfg.folders, why)) {
    say_fatal(w.log, why);
    return false;
  }
  w.cfg.folders.open_tool = [](const std::string& dir, const std::string& name) {
    std::string refused;
    const int fd = held.open_tool(dir, name, refused);
    if (fd < 0) g_hosting->log.warning("tool not run: " + refused);
    return fd;
  };
  w.cfg.folders.open_workdir = [](const std::string& dir) {
    std::string refused;
    const int fd = held.open_workdir(dir, refused);
    if (fd < 0) g_hosting->log.warning("tool not run: " + refused);
    return fd;
  };
  w.log.set_echo(echo_log);
  w.log.open(w.cfg.folders.log_dir + "/corvane-agent.log");
  w.alarms = std::make_unique<AlarmCenter>(static_cast<std::int64_t>(w.cfg.repop_s) * 1000);
  w.host = std::make_unique<AgentHost>(
      w.cfg, *w.alarms, [](const std::string& l) { g_hosting->log.line(l); }, now_ms,
      [](const std::string& l) { g_hosting->log.warning(l); });
  if (!w.host->open_history(w.cfg.folders.data_dir + "/reports.db", &why))
    w.log.warning("report history unavailable: " + why);
  // The Os and the Host go in before the plug-in is touched.
  auto os = std::make_unique<AgentOs>(pal::make_linux_os(w.cfg.folders));
  os->set_log([](LogLevel l, const std::string& t) { g_hosting->log.line(l, t); },
              w.cfg.folders.exe_dir + "/" + audit_archive_path('/'));
  w.os = os.get();
  pal::install_os(os.release());
  // Each detection's probe line, for the incident the host takes next.
  pal::add_log_listener(&w.host->triggers());
  pal::install_host(w.host.get());
  return true;
}

bool load(Hosting& w, Plugin& p) {
  std::string why = w.taken.plugin_error;
  const int fd = w.taken.release_plugin_fd();
  if (fd < 0 || !load_plugin_fd(fd, w.cfg.plugin_path, p, why)) {
    if (fd >= 0) ::close(fd);
    say_fatal(w.log, why);
    return false;
  }
  ::close(fd);
  return true;
}

// Prints and logs what lifting the blocks did; true when nothing failed.
bool lift_and_say(Hosting& w, const std::string& who, bool block_held) {
  LiftReport r = lift_blocks(w.cfg.folders, block_held);
  if (r.done.empty() && r.failed.empty()) {
    std::printf("no block in force\n");
    w.log.line(who + ": no block in force");
  }
  for (const auto& d : r.done) {
    std::printf("%s\n", d.c_str());
    w.log.line(who + ": " + d);
  }
  for (const auto& n : r.notes) {
    std::printf("%s\n", n.c_str());
    w.log.line(who + ": " + n);
  }
  std::fflush(stdout);  // stderr after what came before, also when both go to one pipe
  for (const auto& f : r.failed) {
    std::fprintf(stderr, "corvane-agent: %s\n", f.c_str());
    w.log.error(who + " failed: " + f);
  }
  return r.ok();
}


}  // namespace corvane
