// corvane-agent: hosts the plug-in as the agent would, and reports on its state.
//   corvane-agent [--config FILE] [--plugin PATH] run | status | reports | checkin | uninstall | unblock | check
#include <ifaddrs.h>
#include <net/if.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/plugin_loader.h"
#include "platform/HArchive.h"
#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_config.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/agent_lock.h"
#include "runtime/agenthost/agent_log.h"
#include "runtime/agenthost/agent_os.h"
#include "runtime/agenthost/agent_state.h"
#include "runtime/agenthost/alarm_center.h"
#include "runtime/agenthost/alarm_sinks.h"
#include "runtime/agenthost/event_text.h"
#include "runtime/agenthost/marker_watch.h"
#include "runtime/agenthost/net_block.h"
#include "runtime/agenthost/online_watcher.h"
#include "runtime/agenthost/outbox_view.h"
#include "runtime/agenthost/policy_check.h"
#include "runtime/agenthost/protection.h"
#include "runtime/agenthost/service_notify.h"
#include "runtime/agenthost/agent_folders.h"
#include "runtime/agenthost/server_warning.h"
#include "runtime/agenthost/trust.h"
#include "runtime/agenthost/unblock.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kDefaultConfig = "/etc/corvane-agent/corvane-agent.toml";
// Carried across the agent's own re-exec: when it first started and how often it restarted.
constexpr const char* kSinceEnv = "CORVANE_AGENT_SINCE";
constexpr const char* kRestartsEnv = "CORVANE_AGENT_RESTARTS";
constexpr const char* kLastRestartEnv = "CORVANE_AGENT_LAST_RESTART";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string dir_of(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos || p == 0 ? std::string("/") : path.substr(0, p);
}

std::string base_of(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string narrow(const char16_t* s) {
  std::string out;
  for (int i = 0; i < corvane::kNameUnits && s[i]; ++i) {
    char16_t c = s[i];
    out += (c < 0x80) ? static_cast<char>(c) : '?';
  }
  return out;
}

struct Args {
  std::string config = kDefaultConfig;
  std::string plugin;
  std::string command;
  bool json = false;
  bool strict = false;
  bool pending = false;
  std::string since;
  std::string check_file;
  std::vector<std::string> argv;  // as started, for the re-exec
};

// One parser for the whole command line. Returns -1 to go on, else the exit code: 0 after
// --help or --version (on stdout), 2 after a usage error (on stderr).
int parse_args(int argc, char** argv, Args& a) {
  CLI::App app{"corvane-agent: hosts the network-outreach guard plug-in and reports on it", "corvane-agent"};
  app.set_version_flag("--version", std::string("corvane-agent ") + CORVANE_VERSION);
  app.add_option("-c,--config", a.config, "configuration file")->capture_default_str();
  app.add_option("--plugin", a.plugin, "plug-in library (overrides the configuration's)");
  app.require_subcommand(0, 1);
  app.fallthrough();  // the global options may follow the command too: check --plugin LIB
  app.add_subcommand("run", "host the plug-in (the service's command)");
  CLI::App* st = app.add_subcommand(
      "status", "whether the agent runs, its protection, policy, blocks, reports, alarms, and what is wrong with the "
                "file on disk; exit 0 running, 3 not running, 1 failure");
  st->add_flag("--json", a.json, "print JSON (schema: /usr/share/doc/corvane-agent/status.schema.json)");
  CLI::App* rp = app.add_subcommand("reports", "the reports every destination acknowledged");
  rp->add_flag("--json", a.json, "print JSON (schema: /usr/share/doc/corvane-agent/reports.schema.json)");
  rp->add_flag("--pending", a.pending, "what the outbox holds that some destination has not acknowledged yet");
  rp->add_option("--since", a.since, "only those received since: YYYY-MM-DD[Thh:mm[:ss]] (local time) or an age such as 30m, 12h, 7d");
  app.add_subcommand("checkin", "the administrator's check-in after an adapter block: ends it and brings the links back");
  app.add_subcommand("uninstall", "tell the plug-in it is being uninstalled, then lift every block");
  app.add_subcommand("unblock", "lift every block (IP drop, links taken down, adapter-block marker)");
  CLI::App* ck = app.add_subcommand("check", "check a configuration and its policy as the agent would; non-zero when refused");
  ck->add_option("file", a.check_file, "the file (default: --config)");
  ck->add_flag("--strict", a.strict, "a warning fails too (exit 1)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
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
    if (p->empty() || (*p)[0] == '/') continue;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) *p = std::string(cwd) + "/" + *p;
  }
  if (a.check_file.empty()) a.check_file = a.config;
  return -1;
}

// The process-wide parts every command that touches the plug-in's world needs.
struct World {
  corvane::AgentConfig cfg;
  corvane::AgentLog log;
  std::unique_ptr<corvane::AlarmCenter> alarms;
  std::unique_ptr<corvane::AgentHost> host;
  corvane::AgentOs* os = nullptr;
};

World* g_world = nullptr;  // lives until the process ends: the plug-in's threads use it

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Reads the configuration through a checked descriptor; false with "file:line: reason".
bool read_config(const std::string& path, corvane::AgentConfig& out, std::string& why) {
  std::string text;
  if (!corvane::read_trusted(path, text, why)) return false;
  corvane::ConfigError err;
  if (!corvane::read_config_text(text, path, out, err)) {
    why = err.text();
    return false;
  }
  return true;
}

// A failure that ends the command: under the service manager a journal line at error
// priority, so that "journalctl -p err" finds it; elsewhere on stderr as every tool does.
void say_fatal(corvane::AgentLog& log, const std::string& text) {
  if (log.to_journal()) log.error(text);
  else std::fprintf(stderr, "corvane-agent: %s\n", text.c_str());
}

bool set_up(const Args& a, bool echo_log) {
  static World w;
  g_world = &w;
  std::string why;
  // The file names the code the agent loads and runs as root.
  if (!read_config(a.config, w.cfg, why)) {
    say_fatal(w.log, "configuration refused: " + why);
    return false;
  }
  if (!a.plugin.empty()) w.cfg.plugin_path = a.plugin;
  ::umask(077);
  // Held for the process: the tools are run from the held agent folder.
  static corvane::HeldFolders held;
  if (!held.hold(w.cfg.folders, why)) {
    say_fatal(w.log, why);
    return false;
  }
  w.cfg.folders.open_tool = [](const std::string& dir, const std::string& name) {
    std::string refused;
    const int fd = held.open_tool(dir, name, refused);
    if (fd < 0) g_world->log.warning("tool not run: " + refused);
    return fd;
  };
  w.log.set_echo(echo_log);
  w.log.open(w.cfg.folders.log_dir + "/corvane-agent.log");
  w.alarms = std::make_unique<corvane::AlarmCenter>(static_cast<std::int64_t>(w.cfg.repop_s) * 1000);
  w.host = std::make_unique<corvane::AgentHost>(
      w.cfg, *w.alarms, [](const std::string& l) { g_world->log.line(l); }, now_ms,
      [](const std::string& l) { g_world->log.warning(l); });
  if (!w.host->open_history(w.cfg.folders.data_dir + "/reports.db", &why))
    w.log.warning("report history unavailable: " + why);
  // The Os and the Host go in before the plug-in is touched.
  auto os = std::make_unique<corvane::AgentOs>(pal::make_linux_os(w.cfg.folders));
  os->set_log([](corvane::LogLevel l, const std::string& t) { g_world->log.line(l, t); },
              w.cfg.folders.exe_dir + "/arc_file/his_una_outnet");
  w.os = os.get();
  pal::install_os(os.release());
  pal::install_host(w.host.get());
  return true;
}

// Opens and checks the plug-in; the descriptor stays open for the load.
int open_plugin(const corvane::AgentConfig& cfg, std::string& why) {
  if (cfg.plugin_path.empty()) {
    why = "no plug-in given (plugin in the configuration or --plugin)";
    return -1;
  }
  int fd = corvane::open_trusted(cfg.plugin_path, why);
  if (fd < 0) why = "plug-in refused: " + why;
  return fd;
}

bool load(World& w, corvane::Plugin& p) {
  std::string why;
  int fd = open_plugin(w.cfg, why);
  if (fd < 0 || !corvane::load_plugin_fd(fd, w.cfg.plugin_path, p, why)) {
    if (fd >= 0) ::close(fd);
    say_fatal(w.log, why);
    return false;
  }
  ::close(fd);
  return true;
}

// Differences that a re-read cannot take over while running.
std::string restart_needed(const corvane::AgentConfig& a, const corvane::AgentConfig& b) {
  std::string s;
  if (a.plugin_path != b.plugin_path) s += " plugin";
  if (a.server_url != b.server_url || a.server_proxy != b.server_proxy ||
      a.server_timeout_ms != b.server_timeout_ms || a.online_check_s != b.online_check_s)
    s += " server";
  const auto& f = a.folders;
  const auto& g = b.folders;
  if (f.exe_dir != g.exe_dir || f.windows_dir != g.windows_dir || f.log_dir != g.log_dir ||
      f.data_dir != g.data_dir || f.registry_path != g.registry_path)
    s += " folders";
  if (f.probe_mark != g.probe_mark) s += " block";
  if (a.heartbeat_s != b.heartbeat_s) s += " heartbeat_seconds";
  if (!(a.sinks == b.sinks)) s += " sinks";
  if (a.repop_s != b.repop_s) s += " alarms";
  return s;
}

std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// The policy's part of the state file.
void take_verdict(corvane::AgentState& st, const corvane::PolicyVerdict& v) {
  st.policy_id = v.has_policy ? v.policy_id : "";
  st.policy_text = v.has_policy ? v.text : "";
  st.warnings = v.warnings;
}

// Replaces this process by a fresh agent with the same arguments, keeping the lock.
void restart(World& w, corvane::AgentLock& lock, const Args& a, corvane::AgentState& st, corvane::Plugin& plugin,
             const std::string& reason) {
  w.log.line(corvane::LogLevel::notice, "restarting the agent: " + reason);
  st.protection = corvane::ProtectionWatch::name(corvane::ProtectionWatch::State::restarting);
  write_state(w.cfg.folders.data_dir, st);
  // Pending incidents go to the core (or stay in the archive) before the process goes.
  plugin.heartbeat();
  std::fflush(nullptr);
  ::setenv(kSinceEnv, std::to_string(st.since_ms).c_str(), 1);
  ::setenv(kRestartsEnv, std::to_string(st.restarts + 1).c_str(), 1);
  ::setenv(kLastRestartEnv, reason.c_str(), 1);
  std::vector<char*> av;
  std::vector<std::string> args = a.argv;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  // Ignored until the fresh agent has its handler (the default would end it); the fresh
  // plug-in watches afresh anyway.
  signal(corvane::kBlocksLiftedSignal, SIG_IGN);
  if (lock.hand_over()) ::execv("/proc/self/exe", av.data());
  w.log.error("the agent cannot restart itself: " + std::string(std::strerror(errno)));
  std::fflush(nullptr);
  ::_exit(1);  // the service manager starts it again
}

int run(const Args& a) {
  // Signals are written to a pipe by a handler, so that no thread needs them blocked (a
  // blocked mask would be inherited by the tools the plug-in starts).
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, corvane::kBlocksLiftedSignal}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!set_up(a, true)) return 1;
  World& w = *g_world;
  static corvane::AgentLock lock;
  std::string why;
  if (!lock.acquire(w.cfg.folders.data_dir, why)) {
    say_fatal(w.log, "not started: " + why);
    return 1;
  }
  if (!lock.warning().empty()) w.log.warning(lock.warning());
  corvane::PolicyVerdict verdict = corvane::check_policies(w.cfg, a.config);
  if (!verdict.ok) {
    // By hand the log line goes to the file; the journal needs it once.
    if (!w.log.to_journal()) std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", verdict.error.c_str());
    w.log.error("configuration refused: " + verdict.error);
    return 1;
  }
  for (const auto& warn : verdict.warnings) w.log.warning("policy warning: " + warn);
  if (w.cfg.server_url.empty()) w.log.line("no management server configured: offline");
  if (!w.host->open_outbox(w.cfg.folders.data_dir + "/outbox.db", &why))
    w.log.warning("reports are not taken, the plug-in keeps them queued: " + why);

  corvane::AgentState st;
  st.pid = ::getpid();
  st.since_ms = env_int(kSinceEnv, now_ms());
  st.restarts = static_cast<int>(env_int(kRestartsEnv, 0));
  if (const char* r = std::getenv(kLastRestartEnv)) st.last_restart = r;
  for (const char* e : {kSinceEnv, kRestartsEnv, kLastRestartEnv}) ::unsetenv(e);
  take_verdict(st, verdict);
  st.plugin = w.cfg.plugin_path;  // status tells these, whatever the file says later
  st.server_url = w.cfg.server_url;

  w.alarms->add_sink(corvane::terminal_sink());
  if (!corvane::add_alarm_log_sink(*w.alarms, w.cfg.folders.log_dir + "/alarms.log"))
    w.log.warning("alarm log cannot be opened");
  corvane::add_desktop_sink_if_possible(*w.alarms, [](const std::string& l) { g_world->log.warning(l); });

  // Watched from before the plug-in starts, so that no edit made after it goes unseen.
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string cfg_dir = dir_of(a.config), cfg_name = base_of(a.config);
  // The folder is watched: editors often replace the file rather than write it.
  if (ifd < 0 || inotify_add_watch(ifd, cfg_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB) < 0)
    w.log.warning("policy file changes will not be noticed: " + std::string(std::strerror(errno)));

  // The marker is looked at when something may have changed it, not on a clock.
  static corvane::MarkerWatch marker_watch(w.cfg.folders.registry_path);
  if (!marker_watch.unwatched().empty())
    w.log.warning("registry changes by other programs are seen only every second: " + marker_watch.unwatched());
  w.os->on_change([] { marker_watch.poke(); });

  corvane::Plugin plugin;
  if (!load(w, plugin)) return 1;

  static corvane::MgmtClient client(w.cfg);
  static corvane::OnlineWatcher watcher(client, w.cfg.online_check_s * 1000, [](bool up, const std::string& why) {
    HEventCenter::ins().mb_online = up;
    if (up) g_world->log.line("management server online");
    if (up) g_world->host->retry_now();
    else g_world->log.warning("management server offline: " + why);
  });
  watcher.check_now();  // the plug-in starts with the right online state
  watcher.start();

  char16_t name1[corvane::kNameUnits] = {0};
  char16_t name2[corvane::kNameUnits] = {0};
  plugin.init(name1, name2, 0);
  name1[corvane::kNameUnits - 1] = name2[corvane::kNameUnits - 1] = 0;
  w.log.line("plug-in " + w.cfg.plugin_path + " started as \"" + narrow(name1) + "\" / \"" + narrow(name2) + "\"");
  plugin.init2();
  pal::agent::notify_ready();
  pal::agent::notify_status("hosting " + narrow(name1));
  w.host->start_delivery();  // after readiness: no destination can hold up the start
  // The watchdog is fed at half its period, from the loop itself: a stuck loop is restarted.
  const std::int64_t watchdog_ms = pal::agent::watchdog_interval_ms() / 2;
  std::int64_t next_feed = watchdog_ms > 0 ? now_ms() : -1;
  int exit_code = 0;

  corvane::ProtectionWatch protection;
  protection.set_policy(verdict.has_policy);
  bool store_error_told = false;
  auto observe = [&](std::int64_t now) {
    const pal::RegStatus marker = corvane::read_marker();
    if (marker == pal::RegStatus::error && !store_error_told) w.log.warning("the registry store cannot be read: the block marker is unknown");
    store_error_told = marker == pal::RegStatus::error;
    protection.observe(now, marker, w.os->enable_runs());
    w.host->observe_marker(marker);
    const std::string p = corvane::ProtectionWatch::name(protection.state());
    if (p != st.protection) {
      if (!st.protection.empty()) w.log.line("protection: " + p);
      st.protection = p;
      std::string err;
      if (!write_state(w.cfg.folders.data_dir, st, &err)) w.log.warning("state file not written: " + err);
      pal::agent::notify_status(p);
    }
  };
  observe(now_ms());

  const int sfd = g_signal_pipe[0];

  const std::int64_t beat_ms = static_cast<std::int64_t>(w.cfg.heartbeat_s) * 1000;
  std::int64_t next_beat = now_ms() + beat_ms;
  auto busy = [&] {
    return store_error_told || protection.state() == corvane::ProtectionWatch::State::holding_block ||
           protection.state() == corvane::ProtectionWatch::State::restarting;
  };
  std::int64_t next_watch = marker_watch.next_look(now_ms(), busy());
  std::int64_t reload_at = -1;  // a short settle time after a change, for multi-step writes
  for (;;) {
    std::int64_t now = now_ms();
    std::int64_t wake = std::min(next_beat, next_watch);
    std::int64_t due = w.alarms->next_due_ms();
    if (due >= 0 && due < wake) wake = due;
    if (reload_at >= 0 && reload_at < wake) wake = reload_at;
    if (next_feed >= 0 && next_feed < wake) wake = next_feed;
    int timeout = static_cast<int>(wake > now ? (wake - now > 60000 ? 60000 : wake - now) : 0);
    pollfd fds[3] = {{sfd, POLLIN, 0}, {ifd, POLLIN, 0}, {marker_watch.fd(), POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) {
      w.log.error("main loop cannot wait: " + std::string(std::strerror(errno)));
      exit_code = 1;
      break;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      unsigned char sig = 0;
      bool stop = false;
      while (::read(sfd, &sig, 1) == 1) {
        if (sig == SIGHUP) {
          reload_at = now_ms();
        } else if (sig == corvane::kBlocksLiftedSignal) {
          protection.blocks_lifted(corvane::kBlocksLiftedReason);
        } else {
          w.log.line("stopping on signal " + std::to_string(sig));
          stop = true;
        }
      }
      if (stop) break;
    }
    if (n > 0 && ifd >= 0 && (fds[1].revents & POLLIN)) {
      alignas(inotify_event) char buf[4096];
      ssize_t len;
      while ((len = ::read(ifd, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len && cfg_name == ev->name) reload_at = now_ms() + 200;
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    now = now_ms();
    if (n > 0 && (fds[2].revents & POLLIN) && marker_watch.take())
      next_watch = std::min(next_watch, now + corvane::MarkerWatch::kSettleMs);
    if (reload_at >= 0 && now >= reload_at) {
      reload_at = -1;
      corvane::AgentConfig fresh;
      corvane::PolicyVerdict v;
      std::string err;
      bool taken = read_config(a.config, fresh, err);
      if (taken) {
        if (!a.plugin.empty()) fresh.plugin_path = a.plugin;
        // The plug-in in use is checked again: a file made unsafe is not trusted any more.
        int fd = open_plugin(fresh, err);
        if (fd >= 0 && fresh.plugin_path == w.cfg.plugin_path && corvane::plugin_file_differs(plugin, fd))
          w.log.line(corvane::LogLevel::notice, "the plug-in file " + fresh.plugin_path +
                                                    " differs from the one running; it takes effect at the next start"
                                                    " (systemctl restart corvane-agent)");
        if (fd >= 0) ::close(fd);
        taken = fd >= 0 && corvane::folders_trusted(fresh.folders, err);
      }
      if (taken) {
        v = corvane::check_policies(fresh, a.config);
        taken = v.ok;
        if (!taken) err = v.error;
      }
      if (!taken) {
        w.log.warning("policy file not taken, the policy in force stays: " + err);
        w.host->record_event(corvane::event_kind::policy_refused, "policy file not taken: " + corvane::one_line(err),
                             {{"reason", err}, {"file", a.config}});
        st.refused = corvane::local_time_text(now) + " " + err;
        write_state(w.cfg.folders.data_dir, st);
      } else {
        std::string later = restart_needed(w.cfg, fresh);
        w.host->update(fresh);
        w.log.line("policy file re-read; handing the plug-in its new configuration");
        for (const auto& warn : v.warnings) w.log.warning("policy warning: " + warn);
        if (!later.empty()) w.log.line("changed settings that take effect at the next start:" + later);
        const bool removed = st.policy_id.size() && !v.has_policy;
        st.refused.clear();
        take_verdict(st, v);
        protection.set_policy(v.has_policy);
        write_state(w.cfg.folders.data_dir, st);
        // Without a policy entry the plug-in keeps the old one in force: only a fresh
        // process drops it.
        if (removed) {
          protection.policy_removed();
          next_watch = now;  // the restart is due at once
        } else {
          plugin.set_config(0, 0, 0, 0, 0);
        }
      }
    }
    if (next_feed >= 0 && now >= next_feed) {
      pal::agent::notify_watchdog();
      next_feed = now + watchdog_ms;
    }
    w.alarms->tick(now);
    if (now >= next_watch) {
      observe(now);
      const std::string reason = protection.restart_due(now);
      if (!reason.empty()) {
        watcher.stop();
        restart(w, lock, a, st, plugin, reason);
      }
      next_watch = marker_watch.next_look(now, busy());
    }
    if (now >= next_beat) {
      plugin.heartbeat();
      next_beat = now + beat_ms;
    }
  }
  pal::agent::notify_stopping();
  watcher.stop();
  st.protection = "stopped";
  write_state(w.cfg.folders.data_dir, st);
  std::fflush(nullptr);
  // The plug-in's threads never end; leaving without static destruction keeps them safe.
  ::_exit(exit_code);
}

// Prints and logs what lifting the blocks did; true when nothing failed.
bool lift_and_say(World& w, const std::string& who, bool block_held = false) {
  corvane::LiftReport r = corvane::lift_blocks(w.cfg.folders, block_held);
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
  for (const auto& f : r.failed) {
    std::fprintf(stderr, "corvane-agent: %s\n", f.c_str());
    w.log.error(who + " failed: " + f);
  }
  return r.ok();
}

int uninstall(const Args& a) {
  if (!set_up(a, false)) return 1;
  corvane::Plugin plugin;
  if (!load(*g_world, plugin)) return 1;
  // The plug-in removes the marker; whether it was there decides whether links come up.
  const bool held = corvane::adapter_block_marked();
  plugin.uninstall(0);
  g_world->log.line("plug-in told of its uninstall");
  const bool ok = lift_and_say(*g_world, "uninstall", held);
  std::fflush(nullptr);
  ::_exit(ok ? 0 : 1);
}

int unblock(const Args& a) {
  if (!set_up(a, false)) return 1;
  const char* by = std::getenv("SUDO_USER");
  const bool ok = lift_and_say(*g_world, std::string("unblock by uid ") + std::to_string(::getuid()) +
                                             (by ? " (sudo from " + corvane::one_line(by) + ")" : ""));
  const std::string told = corvane::tell_running_agent(g_world->cfg.folders.data_dir);
  if (!told.empty()) {
    std::printf("%s\n", told.c_str());
    g_world->log.line("unblock: " + told);
  }
  std::fflush(nullptr);
  ::_exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (int rc = parse_args(argc, argv, a); rc >= 0) return rc;
  const corvane::CommandOptions opts{a.config, a.plugin, a.check_file, a.since, a.json, a.strict, a.pending};
  if (a.command == "check") return corvane::check_command(opts);
  std::int64_t since = 0;
  if (!corvane::parse_since(a.since, now_ms(), since)) {
    std::fprintf(stderr, "corvane-agent: --since \"%s\" is neither YYYY-MM-DD[Thh:mm[:ss]] nor an age (30m, 12h, 7d)\n",
                 a.since.c_str());
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("corvane-agent: must run as root (its registry store and folders are root-only)\n", stderr);
    return 1;
  }
  if (a.command == "run") return run(a);
  if (a.command == "status") return corvane::status_command(opts);
  if (a.command == "reports") return corvane::reports_command(opts);
  if (a.command == "checkin") {
    const int rc = set_up(a, false) ? corvane::checkin_command(g_world->cfg, g_world->log) : 1;
    std::fflush(nullptr);
    ::_exit(rc);
  }
  if (a.command == "unblock") return unblock(a);
  return uninstall(a);
}
