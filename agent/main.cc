// corvane-agent: hosts the plug-in as the agent would, and reports on its state.
//   corvane-agent [--config FILE] [--plugin PATH] run | status | reports | uninstall
#include <ifaddrs.h>
#include <net/if.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/plugin_loader.h"
#include "platform/HArchive.h"
#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_config.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/agent_log.h"
#include "runtime/agenthost/alarm_center.h"
#include "runtime/agenthost/alarm_sinks.h"
#include "runtime/agenthost/net_block.h"
#include "runtime/agenthost/online_watcher.h"
#include "runtime/agenthost/service_notify.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/os.h"

namespace {

constexpr const char* kDefaultConfig = "/etc/corvane-agent/corvane-agent.toml";
constexpr const char* kAgentKey = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
constexpr int kFunction = 0x8000;

int usage() {
  std::fputs(
      "usage: corvane-agent [--config FILE] [--plugin PATH] COMMAND\n"
      "commands:\n"
      "  run        host the plug-in (the service's command)\n"
      "  status     the policy in force, blocks, pending reports, last alarms\n"
      "  reports    the reports the management server has acknowledged\n"
      "  uninstall  tell the plug-in it is being uninstalled (removes the block marker)\n",
      stderr);
  return 2;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST;
}

std::string dir_of(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos || p == 0 ? std::string("/") : path.substr(0, p);
}

std::string base_of(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// The agent runs the tools in its folders as root: nobody else may write there.
bool safe_path(const std::string& path, bool dir, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    why = path + (dir ? " is not a folder" : " is not a regular file");
    return false;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = path + " must belong to root and be writable by root only";
    return false;
  }
  return true;
}

bool make_folders(const pal::LinuxOsConfig& f, std::string& why) {
  const std::string dirs[] = {f.exe_dir,
                              f.exe_dir + "/arc_file",
                              f.exe_dir + "/log",
                              f.windows_dir,
                              f.windows_dir + "/KeshAgentPublicSysParkAll",
                              f.log_dir,
                              f.data_dir,
                              dir_of(f.registry_path)};
  for (const auto& d : dirs) {
    if (!make_dir(d)) {
      why = "cannot make folder " + d + ": " + std::strerror(errno);
      return false;
    }
    if (!safe_path(d, true, why)) return false;
  }
  return true;
}

std::string narrow(const char16_t* s) {
  std::string out;
  for (int i = 0; i < corvane::kNameUnits && s[i]; ++i) {
    char16_t c = s[i];
    out += (c < 0x80) ? static_cast<char>(c) : '?';
  }
  return out;
}

// The entry of the store that the plug-in takes: function 0x8000 with type 3 or 4.
const pal::PolicyEntry* plugin_policy(const corvane::AgentConfig& cfg, std::string& text) {
  for (const auto& e : cfg.policies)
    for (size_t j = 0; j < e.functions.size() && j < e.types.size(); ++j) {
      if (e.functions[j] != kFunction || (e.types[j] != 3 && e.types[j] != 4)) continue;
      auto it = e.settings.find(kFunction);
      if (it == e.settings.end()) continue;
      text = it->second;
      return &e;
    }
  return nullptr;
}

struct Args {
  std::string config = kDefaultConfig;
  std::string plugin;
  std::string command;
};

int parse_args(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if ((s == "--config" || s == "--plugin") && i + 1 < argc) {
      (s == "--config" ? a.config : a.plugin) = argv[++i];
    } else if (s == "-h" || s == "--help") {
      return usage();
    } else if (!s.empty() && s[0] != '-' && a.command.empty()) {
      a.command = s;
    } else {
      std::fprintf(stderr, "corvane-agent: unknown argument \"%s\"\n", s.c_str());
      return usage();
    }
  }
  if (a.command.empty()) a.command = "run";
  if (a.command != "run" && a.command != "status" && a.command != "reports" && a.command != "uninstall") {
    std::fprintf(stderr, "corvane-agent: unknown command \"%s\"\n", a.command.c_str());
    return usage();
  }
  return 0;
}

// The process-wide parts every command that touches the plug-in's world needs.
struct World {
  corvane::AgentConfig cfg;
  corvane::AgentLog log;
  std::unique_ptr<corvane::AlarmCenter> alarms;
  std::unique_ptr<corvane::AgentHost> host;
};

World* g_world = nullptr;  // lives until the process ends: the plug-in's threads use it

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

bool set_up(const Args& a, bool echo_log) {
  static World w;
  g_world = &w;
  corvane::ConfigError err;
  std::string why;
  // The file names the code the agent loads and runs as root.
  if (!safe_path(a.config, false, why)) {
    std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", why.c_str());
    return false;
  }
  if (!corvane::read_config_file(a.config, w.cfg, err)) {
    std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", err.text().c_str());
    return false;
  }
  if (!a.plugin.empty()) w.cfg.plugin_path = a.plugin;
  ::umask(077);
  if (!make_folders(w.cfg.folders, why)) {
    std::fprintf(stderr, "corvane-agent: %s\n", why.c_str());
    return false;
  }
  w.log.set_echo(echo_log);
  w.log.open(w.cfg.folders.log_dir + "/corvane-agent.log");
  if (w.cfg.server_url.empty()) w.log.line("no management server configured: offline, reports stay queued");
  w.alarms = std::make_unique<corvane::AlarmCenter>(static_cast<std::int64_t>(w.cfg.repop_s) * 1000);
  w.host = std::make_unique<corvane::AgentHost>(
      w.cfg, *w.alarms, [](const std::string& l) { g_world->log.line(l); }, now_ms);
  if (!w.host->open_history(w.cfg.folders.data_dir + "/reports.db", &why))
    w.log.line("report history unavailable: " + why);
  // The Os and the Host go in before the plug-in is touched.
  pal::install_os(pal::make_linux_os(w.cfg.folders).release());
  pal::install_host(w.host.get());
  return true;
}

bool load(const World& w, corvane::Plugin& p) {
  std::string why;
  if (w.cfg.plugin_path.empty()) {
    std::fputs("corvane-agent: no plug-in given (plugin in the configuration or --plugin)\n", stderr);
    return false;
  }
  if (!corvane::load_plugin(w.cfg.plugin_path, p, why)) {
    std::fprintf(stderr, "corvane-agent: %s\n", why.c_str());
    return false;
  }
  return true;
}

// Differences that a re-read cannot take over while running.
std::string restart_needed(const corvane::AgentConfig& a, const corvane::AgentConfig& b) {
  std::string s;
  if (a.plugin_path != b.plugin_path) s += " plugin";
  if (a.server_url != b.server_url || a.server_timeout_ms != b.server_timeout_ms ||
      a.online_check_s != b.online_check_s)
    s += " server";
  const auto& f = a.folders;
  const auto& g = b.folders;
  if (f.exe_dir != g.exe_dir || f.windows_dir != g.windows_dir || f.log_dir != g.log_dir ||
      f.data_dir != g.data_dir || f.registry_path != g.registry_path)
    s += " folders";
  if (f.probe_mark != g.probe_mark) s += " block";
  if (a.heartbeat_s != b.heartbeat_s) s += " heartbeat_seconds";
  if (a.repop_s != b.repop_s) s += " alarms";
  return s;
}

int run(const Args& a) {
  // Signals are written to a pipe by a handler, so that no thread needs them blocked (a
  // blocked mask would be inherited by the tools the plug-in starts).
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!set_up(a, true)) return 1;
  World& w = *g_world;
  w.alarms->add_sink(corvane::terminal_sink());
  if (!corvane::add_alarm_log_sink(*w.alarms, w.cfg.folders.log_dir + "/alarms.log"))
    w.log.line("alarm log cannot be opened");
  corvane::add_desktop_sink_if_possible(*w.alarms, [](const std::string& l) { g_world->log.warning(l); });

  corvane::Plugin plugin;
  if (!load(w, plugin)) return 1;

  static corvane::MgmtClient client(w.cfg.server_url, w.cfg.server_timeout_ms);
  static corvane::OnlineWatcher watcher(client, w.cfg.online_check_s * 1000, [](bool up, const std::string& why) {
    HEventCenter::ins().mb_online = up;
    g_world->log.line(up ? "management server online" : "management server offline: " + why);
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
  // The watchdog is fed at half its period, from the loop itself: a stuck loop is restarted.
  const std::int64_t watchdog_ms = pal::agent::watchdog_interval_ms() / 2;
  std::int64_t next_feed = watchdog_ms > 0 ? now_ms() : -1;
  int exit_code = 0;

  const int sfd = g_signal_pipe[0];
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string cfg_dir = dir_of(a.config), cfg_name = base_of(a.config);
  // The folder is watched: editors often replace the file rather than write it.
  if (ifd < 0 || inotify_add_watch(ifd, cfg_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0)
    w.log.line("policy file changes will not be noticed: " + std::string(std::strerror(errno)));

  const std::int64_t beat_ms = static_cast<std::int64_t>(w.cfg.heartbeat_s) * 1000;
  std::int64_t next_beat = now_ms() + beat_ms;
  std::int64_t reload_at = -1;  // a short settle time after a change, for multi-step writes
  for (;;) {
    std::int64_t now = now_ms();
    std::int64_t wake = next_beat;
    std::int64_t due = w.alarms->next_due_ms();
    if (due >= 0 && due < wake) wake = due;
    if (reload_at >= 0 && reload_at < wake) wake = reload_at;
    if (next_feed >= 0 && next_feed < wake) wake = next_feed;
    int timeout = static_cast<int>(wake > now ? (wake - now > 60000 ? 60000 : wake - now) : 0);
    pollfd fds[2] = {{sfd, POLLIN, 0}, {ifd, POLLIN, 0}};
    int n = ::poll(fds, ifd >= 0 ? 2 : 1, timeout);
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
    if (reload_at >= 0 && now >= reload_at) {
      reload_at = -1;
      corvane::AgentConfig fresh;
      corvane::ConfigError err;
      if (!corvane::read_config_file(a.config, fresh, err)) {
        w.log.line("policy file not taken, the policy in force stays: " + err.text());
      } else {
        std::string later = restart_needed(w.cfg, fresh);
        if (!a.plugin.empty()) fresh.plugin_path = a.plugin;
        w.host->update(fresh);
        w.log.line("policy file re-read; handing the plug-in its new configuration");
        if (!later.empty()) w.log.line("changed settings that take effect at the next start:" + later);
        plugin.set_config(0, 0, 0, 0, 0);
      }
    }
    if (next_feed >= 0 && now >= next_feed) {
      pal::agent::notify_watchdog();
      next_feed = now + watchdog_ms;
    }
    w.alarms->tick(now);
    if (now >= next_beat) {
      plugin.heartbeat();
      next_beat = now + beat_ms;
    }
  }
  pal::agent::notify_stopping();
  watcher.stop();
  std::fflush(nullptr);
  // The plug-in's threads never end; leaving without static destruction keeps them safe.
  ::_exit(exit_code);
}

std::vector<std::string> tail_lines(const std::string& path, size_t n) {
  std::ifstream in(path);
  std::vector<std::string> all;
  std::string l;
  while (std::getline(in, l)) {
    all.push_back(l);
    if (all.size() > n) all.erase(all.begin());
  }
  return all;
}

int status(const Args& a) {
  if (!set_up(a, false)) return 1;
  World& w = *g_world;
  std::printf("configuration: %s\n", a.config.c_str());
  std::printf("plug-in: %s\n", w.cfg.plugin_path.empty() ? "(none)" : w.cfg.plugin_path.c_str());
  std::string text;
  if (const pal::PolicyEntry* e = plugin_policy(w.cfg, text))
    std::printf("policy in force: %s \"%s\"\n", e->pid.c_str(), corvane::one_line(text).c_str());
  else
    std::printf("policy in force: none for function %d\n", kFunction);
  corvane::MgmtClient client(w.cfg.server_url, w.cfg.server_timeout_ms);
  std::string why;
  bool up = client.online(&why);
  std::printf("management server: %s %s\n", w.cfg.server_url.empty() ? "(none)" : w.cfg.server_url.c_str(),
              up ? "online" : ("offline (" + why + ")").c_str());

  std::string marker;
  const pal::RegStatus marker_st = pal::os().reg_get(kAgentKey, "snm_findnc", marker);
  std::printf("adapter block marker snm_findnc: %s\n",
              marker_st == pal::RegStatus::found ? ("present since " + corvane::one_line(marker)).c_str()
              : marker_st == pal::RegStatus::absent ? "absent"
                                                    : "unknown (registry store unreadable)");
  corvane::BlockState st = corvane::nft_state();
  std::printf("IP drop (table inet %s): %s\n", corvane::kBlockTable,
              !st.table ? "none" : st.active ? ("in force, lifts in " + st.expires).c_str() : "expired");
  std::printf("links:");
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) == 0) {
    std::map<std::string, bool> links;
    for (ifaddrs* p = ifa; p; p = p->ifa_next)
      if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET) links[p->ifa_name] = p->ifa_flags & IFF_UP;
    ::freeifaddrs(ifa);
    for (const auto& [name, on] : links) std::printf(" %s %s", name.c_str(), on ? "up" : "down");
  }
  std::printf("\n");

  const std::string arc_path = w.cfg.folders.exe_dir + "/arc_file/his_una_outnet";
  HArchiveFile arc;
  arc.set_name(HString(arc_path.c_str()));
  arc.set_version(173);
  int pending = 0;
  if (::access(arc_path.c_str(), F_OK) != 0) {
    std::printf("pending reports: 0 (no archive yet)\n");
  } else if (arc.prepare_read() == 0) {
    arc.read_basic(pending);
    arc.commit_read();
    std::printf("pending reports: %d\n", pending);
  } else {
    std::printf("pending reports: unknown (%s cannot be read)\n", arc_path.c_str());
  }
  std::printf("last alarms:\n");
  for (const auto& l : tail_lines(w.cfg.folders.log_dir + "/alarms.log", 10)) std::printf("  %s\n", l.c_str());
  std::fflush(stdout);
  ::_exit(0);
}

int reports(const Args& a) {
  corvane::AgentConfig cfg;
  corvane::ConfigError err;
  if (!corvane::read_config_file(a.config, cfg, err)) {
    std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", err.text().c_str());
    return 1;
  }
  corvane::ReportHistory h;
  std::string why;
  if (!h.open(cfg.folders.data_dir + "/reports.db", &why)) {
    std::fprintf(stderr, "corvane-agent: %s\n", why.c_str());
    return 1;
  }
  std::vector<corvane::HistoryRow> rows;
  h.list(rows);
  for (const auto& r : rows)
    std::printf("%lld %s %s/%s %s\n", static_cast<long long>(r.id), corvane::local_time_text(r.delivered_ms).c_str(),
                r.plug_name.c_str(), r.cata_name.c_str(), r.json.c_str());
  std::printf("%u report(s)\n", static_cast<unsigned>(rows.size()));
  return 0;
}

int uninstall(const Args& a) {
  if (!set_up(a, true)) return 1;
  corvane::Plugin plugin;
  if (!load(*g_world, plugin)) return 1;
  plugin.uninstall(0);
  g_world->log.line("plug-in told of its uninstall");
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (int rc = parse_args(argc, argv, a)) return rc;
  if (::geteuid() != 0) {
    std::fputs("corvane-agent: must run as root (its registry store and folders are root-only)\n", stderr);
    return 1;
  }
  if (a.command == "run") return run(a);
  if (a.command == "status") return status(a);
  if (a.command == "reports") return reports(a);
  return uninstall(a);
}
