// `run`: hosts the plug-in as the service. RunLoop holds what the loop works on; start()
// brings the agent up, loop() waits on signals, the policy file, the registry and the
// clocks, and each kind of wake-up has a method of its own.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/hosting.h"
#include "platform/HDataCenter.h"
#include "runtime/agenthost/alarms/sinks.h"
#include "runtime/agenthost/config/acceptance.h"
#include "runtime/agenthost/config/folders.h"
#include "runtime/agenthost/config/policy_check.h"
#include "runtime/agenthost/config/reload_decision.h"
#include "runtime/agenthost/config/trust.h"
#include "runtime/agenthost/delivery/destinations.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/protection/adapter_hold.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/protection/marker_watch.h"
#include "runtime/agenthost/protection/means_check.h"
#include "runtime/agenthost/protection/protection_watch.h"
#include "runtime/agenthost/protection/unblock.h"
#include "runtime/agenthost/server/client.h"
#include "runtime/agenthost/server/online_watcher.h"
#include "runtime/agenthost/service/identity.h"
#include "runtime/agenthost/service/lock.h"
#include "runtime/agenthost/service/notify.h"
#include "runtime/agenthost/service/state.h"
#include "runtime/agenthost/test_incident.h"
#include "runtime/os/portable_fs.h"

namespace corvane {

namespace {

// Carried across the agent's own re-exec: when it first started and how often it restarted.
constexpr const char* kSinceEnv = "CORVANE_AGENT_SINCE";
constexpr const char* kRestartsEnv = "CORVANE_AGENT_RESTARTS";
constexpr const char* kLastRestartEnv = "CORVANE_AGENT_LAST_RESTART";

std::string base_of(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string narrow(const char16_t* s) {
  std::string out;
  for (int i = 0; i < kNameUnits && s[i]; ++i) {
    char16_t c = s[i];
    out += (c < 0x80) ? static_cast<char>(c) : '?';
  }
  return out;
}

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// The drop held with an adapter block lasts as the plug-in's does when the agent is gone;
// while it runs, the hold renews it.
constexpr unsigned kAdapterDropSeconds = 28800;

// The drop's tables are made before the plug-in runs, so that its first drop is a switch
// (and one left by an agent that died is taken over); for a policy that drops nothing they
// wait for a first drop, unless some are there already.
void prepare_drop(Hosting& w, const std::string& block_kind) {
  if (capability_in_effect(CAP_NET_ADMIN) != 1) return;  // the start's check said so
  if (block_kind != "ip" && block_kind != "card" && !nft_state().table) return;
  std::string err;
  if (nft_prepare(w.cfg.folders.probe_mark, &err) != 0)
    w.log.warning("the drop's tables cannot be made now (" + err + "): the first drop makes them");
}

// The policy's part of the state file.
void take_verdict(AgentState& st, const PolicyVerdict& v) {
  st.policy_id = v.has_policy ? v.policy_id : "";
  st.policy_text = v.has_policy ? v.text : "";
  st.warnings = v.warnings;
}

class RunLoop {
 public:
  explicit RunLoop(const Args& a) : m_args(a) {}

  // Everything up to readiness; false with the exit code in *code.
  bool start(int* code);
  // Until a stop signal (or a restart, which does not return); the exit code.
  int loop();

 private:
  void observe(std::int64_t now);
  bool busy() const;
  // Each returns true when the loop is to stop.
  bool take_signals();
  void take_config_events();
  void watch_dropins();
  void reload(std::int64_t now);
  void take_sinks(const AgentConfig& fresh, std::string& later);
  void take_test_incident();
  void look(std::int64_t now);
  // The start's findings judged for the policy's block kind: said, and a block the kind
  // needs and cannot apply made a failure to protect.
  void take_means(const PolicyVerdict& v);
  // The spell of failures of the means the policy in force needs, if one runs.
  std::optional<BlockSpell> failing() const;
  // Replaces this process by a fresh agent with the same arguments, keeping the lock.
  void restart(const std::string& reason);

  const Args& m_args;
  Hosting* m_w = nullptr;
  AgentLock m_lock;
  AgentState m_st;
  Plugin m_plugin;
  ProtectionWatch m_protection;
  MarkerWatch* m_marker_watch = nullptr;
  AdapterHold* m_hold = nullptr;
  OnlineWatcher* m_watcher = nullptr;
  int m_ifd = -1;
  std::string m_cfg_name;
  int m_dropin_wd = -1;  // conf.d, once there
  bool m_store_error_told = false;
  std::int64_t m_watchdog_ms = 0;
  std::int64_t m_next_feed = -1;
  std::int64_t m_beat_ms = 0;
  std::int64_t m_next_beat = 0;
  std::int64_t m_next_watch = 0;
  std::int64_t m_reload_at = -1;  // a short settle time after a change, for multi-step writes
  std::vector<MeansFinding> m_findings;  // what the start found the agent cannot do
  std::string m_told_status;             // the service manager's STATUS= as last told
  std::string m_block_kind;              // of the policy in force; empty for none
  bool m_test_due = false;               // a test-incident request arrived
};

bool RunLoop::start(int* code) {
  *code = 1;
  // Signals are written to a pipe by a handler, so that no thread needs them blocked (a
  // blocked mask would be inherited by the tools the plug-in starts).
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, kBlocksLiftedSignal}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!set_up(m_args, true)) return false;
  m_w = g_hosting;
  Hosting& w = *m_w;
  std::string why;
  if (!m_lock.acquire(w.cfg.folders.data_dir, why)) {
    say_fatal(w.log, "not started: " + why);
    return false;
  }
  if (!m_lock.warning().empty()) w.log.warning(m_lock.warning());
  const PolicyVerdict& verdict = w.taken.verdict;
  const Acceptance accepted = accept_config(w.taken, Stage::start);
  if (const std::string& refused = accepted.refusal; !refused.empty()) {
    // By hand the log line goes to the file; the journal needs it once.
    if (!w.log.to_journal()) std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", refused.c_str());
    w.log.error("configuration refused: " + refused);
    return false;
  }
  for (const auto& warn : accepted.warnings) w.log.warning("policy warning: " + warn);
  if (w.cfg.server_url.empty()) w.log.line("no management server configured: offline");
  if (!w.host->open_outbox(w.cfg.folders.data_dir + "/outbox.db", &why))
    w.log.warning("reports are not taken, the plug-in keeps them queued: " + why);

  m_st.pid = ::getpid();
  m_st.since_ms = env_int(kSinceEnv, now_ms());
  m_st.restarts = static_cast<int>(env_int(kRestartsEnv, 0));
  if (const char* r = std::getenv(kLastRestartEnv)) m_st.last_restart = r;
  for (const char* e : {kSinceEnv, kRestartsEnv, kLastRestartEnv}) ::unsetenv(e);
  take_verdict(m_st, verdict);
  m_st.plugin = w.cfg.plugin_path;  // status tells these, whatever the file says later
  m_st.server_url = w.cfg.server_url;

  // Under the service manager stdout is the journal, which gets each alarm as an event
  // entry of its own already.
  if (!(is_journal_stream(STDOUT_FILENO) && journal_in_use(w.cfg.sinks) && w.host->outbox())) w.alarms->add_sink(terminal_sink());
  start_host_name_lookup();
  if (!add_alarm_log_sink(*w.alarms, w.cfg.folders.log_dir + "/alarms.log"))
    w.log.warning("alarm log cannot be opened");
  add_desktop_sink_if_possible(*w.alarms, [](const std::string& l) { g_hosting->log.warning(l); });

  // Watched from before the plug-in starts, so that no edit made after it goes unseen.
  m_ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string cfg_dir = pal::fs::folder_of(m_args.config);
  m_cfg_name = base_of(m_args.config);
  // The folder is watched: editors often replace the file rather than write it.
  if (m_ifd < 0 ||
      inotify_add_watch(m_ifd, cfg_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB) < 0)
    w.log.warning("policy file changes will not be noticed: " + std::string(std::strerror(errno)));
  watch_dropins();
  // corvane-agent test-incident leaves its request in the data folder.
  if (m_ifd >= 0 && inotify_add_watch(m_ifd, w.cfg.folders.data_dir.c_str(), IN_MOVED_TO) < 0)
    w.log.warning("corvane-agent test-incident will not be answered: " + std::string(std::strerror(errno)));

  // The marker is looked at when something may have changed it, not on a clock.
  static MarkerWatch marker_watch(w.cfg.folders.registry_path);
  m_marker_watch = &marker_watch;
  if (!marker_watch.unwatched().empty())
    w.log.warning("registry changes by other programs are seen only every second: " + marker_watch.unwatched());
  w.os->on_change([] { marker_watch.poke(); });
  // A block that cannot be applied is told at once: the state file, STATUS=.
  w.host->set_fault_log([](LogLevel l, const std::string& t) { g_hosting->log.line(l, t); });
  w.host->on_faults_changed([] { marker_watch.poke(); });
  // An adapter block holds the drop too, and answers a link brought up at once.
  AdapterHold::Links links = AdapterHold::real_links();
  links.marker_gone = [] { return read_marker() == pal::RegStatus::absent; };
  static AdapterHold hold([](LogLevel l, const std::string& t) { g_hosting->log.line(l, t); },
                          [mark = w.cfg.folders.probe_mark](bool on, std::string* why) {
                            return on ? nft_block(kAdapterDropSeconds, mark, why) : nft_release(why);
                          },
                          links);
  m_hold = &hold;
  w.os->on_disable_run([](const std::string& failure, const std::string& unrecorded) {
    g_hosting->host->disable_run(failure, unrecorded);
    hold.disable_ran(failure.empty());
  });
  w.os->before_enable_run([] { hold.release(); });
  // Before the plug-in runs: the first detection must not be what finds it out.
  m_findings = check_means(real_means_probe(w.cfg.folders.probe_mark));
  take_means(verdict);
  prepare_drop(w, m_block_kind);

  if (!load(w, m_plugin)) return false;

  static MgmtClient client(w.cfg);
  static OnlineWatcher watcher(client, w.cfg.online_check_s * 1000, [](bool up, const std::string& why) {
    HEventCenter::ins().mb_online = up;
    if (up) g_hosting->log.line("management server online");
    if (up) g_hosting->host->retry_now();
    else g_hosting->log.warning("management server offline: " + why);
  });
  m_watcher = &watcher;
  watcher.check_now();  // the plug-in starts with the right online state
  watcher.start();

  char16_t name1[kNameUnits] = {0};
  char16_t name2[kNameUnits] = {0};
  m_plugin.init(name1, name2, 0);
  name1[kNameUnits - 1] = name2[kNameUnits - 1] = 0;
  w.log.line("plug-in " + w.cfg.plugin_path + " started as \"" + narrow(name1) + "\" / \"" + narrow(name2) + "\"");
  m_plugin.init2();
  notify_ready();
  notify_status("hosting " + narrow(name1));
  w.host->start_delivery();  // after readiness: no destination can hold up the start
  // The watchdog is fed at half its period, from the loop itself: a stuck loop is restarted.
  m_watchdog_ms = watchdog_interval_ms() / 2;
  m_next_feed = m_watchdog_ms > 0 ? now_ms() : -1;

  m_protection.set_policy(verdict.has_policy);
  observe(now_ms());
  m_beat_ms = static_cast<std::int64_t>(w.cfg.heartbeat_s) * 1000;
  m_next_beat = now_ms() + m_beat_ms;
  m_next_watch = marker_watch.next_look(now_ms(), busy());
  *code = 0;
  return true;
}

void RunLoop::take_means(const PolicyVerdict& v) {
  Hosting& w = *m_w;
  m_block_kind = v.has_policy ? block_kind_of_text(v.text) : "";
  const MeansVerdict mv = judge_means(m_findings, m_block_kind);
  // The one the spell carries is said with it (block_failed); the others here.
  for (const std::string& e : mv.errors)
    if (!mv.failing || e != mv.reason) w.log.error("protection FAILING: " + e);
  for (const std::string& warn : mv.warnings) w.log.warning("start check: " + warn);
  for (BlockMeans m : {BlockMeans::ip_drop, BlockMeans::adapters})
    if (mv.failing != m) w.host->block_not_needed(m);
  if (mv.failing) w.host->block_failed(*mv.failing, mv.reason, false);
  m_st.means_warnings = mv.warnings;
}

std::optional<BlockSpell> RunLoop::failing() const {
  const std::optional<BlockMeans> m = means_for(m_block_kind);
  return m ? m_w->host->block_fault(*m) : std::nullopt;
}

void RunLoop::observe(std::int64_t now) {
  Hosting& w = *m_w;
  const pal::RegStatus marker = read_marker();
  if (marker == pal::RegStatus::error && !m_store_error_told)
    w.log.warning("the registry store cannot be read: the block marker is unknown");
  m_store_error_told = marker == pal::RegStatus::error;
  m_protection.observe(now, marker, w.os->enable_runs());
  w.host->observe_marker(marker);
  if (marker == pal::RegStatus::absent && m_hold) m_hold->release();  // checked in, or unblocked
  const std::string p = ProtectionWatch::name(m_protection.state());
  const std::optional<BlockSpell> spell = failing();
  const std::string what = spell ? means_name(spell->means) : "";
  const bool failing_changed = what != m_st.failing_what ||
                               (spell && (spell->since_ms != m_st.failing_since_ms ||
                                          spell->reason != m_st.failing_reason || spell->refused != m_st.failing_refused));
  if (p != m_st.protection || failing_changed) {
    if (!m_st.protection.empty() && p != m_st.protection) w.log.line("protection: " + p);
    m_st.protection = p;
    m_st.failing_what = what;
    m_st.failing_since_ms = spell ? spell->since_ms : 0;
    m_st.failing_reason = spell ? spell->reason : "";
    m_st.failing_refused = spell ? spell->refused : 0;
    std::string err;
    if (!write_state(w.cfg.folders.data_dir, m_st, &err)) w.log.warning("state file not written: " + err);
    // As `status` says it; told again only when it reads otherwise (not at each refused try).
    const std::string told = spell ? "protection: FAILING: " + what + " since " + local_time_text(spell->since_ms) +
                                         ": " + spell->reason
                                   : p;
    if (told != m_told_status) notify_status(told);
    m_told_status = told;
  }
}

bool RunLoop::busy() const {
  return m_store_error_told || m_protection.state() == ProtectionWatch::State::holding_block ||
         m_protection.state() == ProtectionWatch::State::restarting;
}

int RunLoop::loop() {
  Hosting& w = *m_w;
  const int sfd = g_signal_pipe[0];
  int exit_code = 0;
  for (;;) {
    std::int64_t now = now_ms();
    std::int64_t wake = std::min(m_next_beat, m_next_watch);
    std::int64_t due = w.alarms->next_due_ms();
    if (due >= 0 && due < wake) wake = due;
    if (m_reload_at >= 0 && m_reload_at < wake) wake = m_reload_at;
    if (m_next_feed >= 0 && m_next_feed < wake) wake = m_next_feed;
    int timeout = static_cast<int>(wake > now ? (wake - now > 60000 ? 60000 : wake - now) : 0);
    pollfd fds[3] = {{sfd, POLLIN, 0}, {m_ifd, POLLIN, 0}, {m_marker_watch->fd(), POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) {
      w.log.error("main loop cannot wait: " + std::string(std::strerror(errno)));
      exit_code = 1;
      break;
    }
    if (n > 0 && (fds[0].revents & POLLIN) && take_signals()) break;
    if (n > 0 && m_ifd >= 0 && (fds[1].revents & POLLIN)) take_config_events();
    if (m_test_due) take_test_incident();
    now = now_ms();
    if (n > 0 && (fds[2].revents & POLLIN) && m_marker_watch->take())
      m_next_watch = std::min(m_next_watch, now + MarkerWatch::kSettleMs);
    if (m_reload_at >= 0 && now >= m_reload_at) reload(now);
    if (m_next_feed >= 0 && now >= m_next_feed) {
      notify_watchdog();
      m_next_feed = now + m_watchdog_ms;
    }
    w.alarms->tick(now);
    if (now >= m_next_watch) look(now);
    if (now >= m_next_beat) {
      m_plugin.heartbeat();
      m_next_beat = now + m_beat_ms;
    }
  }
  notify_stopping();
  m_watcher->stop();
  m_st.protection = "stopped";
  write_state(w.cfg.folders.data_dir, m_st);
  // A drop in force stays (it lifts by its kernel-side timeout); idle tables go.
  if (nft_remove_idle() < 0) w.log.warning("the drop's idle tables cannot be removed");
  return exit_code;
}

bool RunLoop::take_signals() {
  unsigned char sig = 0;
  bool stop = false;
  while (::read(g_signal_pipe[0], &sig, 1) == 1) {
    if (sig == SIGHUP) {
      m_reload_at = now_ms();
    } else if (sig == kBlocksLiftedSignal) {
      m_protection.blocks_lifted(kBlocksLiftedReason);
    } else {
      m_w->log.line("stopping on signal " + std::to_string(sig));
      stop = true;
    }
  }
  return stop;
}

void RunLoop::watch_dropins() {
  if (m_ifd < 0 || m_dropin_wd >= 0) return;
  m_dropin_wd = inotify_add_watch(m_ifd, dropin_folder(m_args.config).c_str(),
                                  IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_ONLYDIR);
}

void RunLoop::take_config_events() {
  alignas(inotify_event) char buf[4096];
  ssize_t len;
  while ((len = ::read(m_ifd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      const std::string name = ev->len ? ev->name : "";
      // The file, a drop-in, or conf.d made after the start (then watched too).
      const bool dropin = ev->wd == m_dropin_wd && name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0;
      const bool folder = ev->wd != m_dropin_wd && name == "conf.d";
      if (ev->wd == m_dropin_wd && (ev->mask & IN_IGNORED)) m_dropin_wd = -1;  // conf.d went
      if (folder) watch_dropins();
      if (m_cfg_name == name || dropin || folder) m_reload_at = now_ms() + 200;
      if (name == kTestRequestName) m_test_due = true;
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

void RunLoop::reload(std::int64_t now) {
  Hosting& w = *m_w;
  m_reload_at = -1;
  // The state file written below answers `corvane-agent reload`: refused, or taken.
  m_st.reloaded_boot_ms = boot_ms();
  TakenConfig fresh = take_config(m_args.config, take_options(Stage::reload, m_args.plugin, true));
  // The plug-in in use is checked again: a file made unsafe is not trusted any more.
  if (fresh.plugin_fd() >= 0 && fresh.cfg.plugin_path == w.cfg.plugin_path &&
      plugin_file_differs(m_plugin, fresh.plugin_fd()))
    w.log.line(LogLevel::notice, "the plug-in file " + fresh.cfg.plugin_path +
                                     " differs from the one running; it takes effect at the next start"
                                     " (systemctl restart corvane-agent)");
  const ReloadDecision decided = decide_reload(w.cfg, fresh);
  const std::string& err = decided.accepted.refusal;
  const bool taken = decided.accepted.taken();
  const PolicyVerdict& v = fresh.verdict;
  if (!taken) {
    w.log.warning("policy file not taken, the policy in force stays: " + err);
    w.host->record_event(event_kind::policy_refused, "policy file not taken: " + one_line(err),
                         {{"reason", err}, {"file", m_args.config}});
    m_st.refused = local_time_text(now) + " " + err;
    write_state(w.cfg.folders.data_dir, m_st);
    return;
  }
  std::string later = decided.later;
  w.host->update(fresh.cfg);
  static_cast<ReloadSettings&>(w.cfg) = fresh.cfg;  // the configuration in force, as the Host has it
  w.log.line("policy file re-read; handing the plug-in its new configuration");
  if (decided.sinks) take_sinks(fresh.cfg, later);
  for (const auto& warn : decided.accepted.warnings) w.log.warning("policy warning: " + warn);
  if (!later.empty()) w.log.line("changed settings that take effect at the next start:" + later);
  const bool removed = m_st.policy_id.size() && !v.has_policy;
  m_st.refused.clear();
  take_verdict(m_st, v);
  if ((v.has_policy ? block_kind_of_text(v.text) : "") != m_block_kind) {
    take_means(v);
    m_next_watch = now;  // the state file and STATUS= follow at once
  }
  m_protection.set_policy(v.has_policy);
  write_state(w.cfg.folders.data_dir, m_st);
  // Without a policy entry the plug-in keeps the old one in force: only a fresh process
  // drops it.
  if (removed) {
    m_protection.policy_removed();
    m_next_watch = now;  // the restart is due at once
  } else {
    m_plugin.set_config(0, 0, 0, 0, 0);
  }
}

// [sinks] is taken while running; the destinations keep their positions (AgentHost).
void RunLoop::take_sinks(const AgentConfig& fresh, std::string& later) {
  Hosting& w = *m_w;
  std::string why;
  if (!w.host->change_destinations(fresh, &why)) {
    w.log.warning("report destinations not changed: " + why);
    return;
  }
  w.cfg.sinks = fresh.sinks;
  const auto at = later.find(" sinks");
  if (at != std::string::npos) later.erase(at, 6);
  std::string names;
  for (const auto& d : w.host->destination_names()) names += " " + d;
  w.log.line("report destinations now:" + (names.empty() ? std::string(" none") : names));
}

// The administrator's test of the destinations: filed under the request's id, tried at once
// by every destination (a failing one too), answered with where it stands in the outbox.
void RunLoop::take_test_incident() {
  Hosting& w = *m_w;
  m_test_due = false;
  std::string why;
  const std::optional<TestRequest> req = take_test_request(w.cfg.folders.data_dir, &why);
  if (!req) {
    if (!why.empty()) w.log.warning("test incident request refused: " + why);
    return;
  }
  TestAnswer a;
  a.id = req->id;
  a.destinations = w.host->destination_names();
  std::vector<std::pair<std::string, std::string>> fields = {{"test", "true"},
                                                             {"requested_by", "corvane-agent test-incident"}};
  if (!req->sudo_user.empty()) fields.push_back({"sudo_user", req->sudo_user});
  a.seq = w.host->record_event(event_kind::test_incident,
                               "TEST ONLY, no outreach happened: a test incident asked for with corvane-agent "
                               "test-incident" + (req->sudo_user.empty() ? std::string() : " (through sudo by " + req->sudo_user + ")"),
                               fields, req->id, &a.error);
  w.host->retry_now();
  if (a.seq > 0) {
    std::string names;
    for (const auto& d : a.destinations) names += " " + d;
    w.log.line("test incident " + a.id + " filed for:" + names);
  } else {
    w.log.warning("test incident " + a.id + " not filed: " + a.error);
  }
  if (!write_test_answer(w.cfg.folders.data_dir, a, &why)) w.log.warning("test incident not answered: " + why);
}

void RunLoop::look(std::int64_t now) {
  observe(now);
  const std::string reason = m_protection.restart_due(now);
  if (!reason.empty()) {
    m_watcher->stop();
    restart(reason);
  }
  m_next_watch = m_marker_watch->next_look(now, busy());
}

void RunLoop::restart(const std::string& reason) {
  Hosting& w = *m_w;
  w.log.line(LogLevel::notice, "restarting the agent: " + reason);
  m_st.protection = ProtectionWatch::name(ProtectionWatch::State::restarting);
  write_state(w.cfg.folders.data_dir, m_st);
  // Pending incidents go to the core (or stay in the archive) before the process goes.
  m_plugin.heartbeat();
  std::fflush(nullptr);
  ::setenv(kSinceEnv, std::to_string(m_st.since_ms).c_str(), 1);
  ::setenv(kRestartsEnv, std::to_string(m_st.restarts + 1).c_str(), 1);
  ::setenv(kLastRestartEnv, reason.c_str(), 1);
  std::vector<char*> av;
  std::vector<std::string> args = m_args.argv;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  // Ignored until the fresh agent has its handler (the default would end it); the fresh
  // plug-in watches afresh anyway.
  signal(kBlocksLiftedSignal, SIG_IGN);
  if (m_lock.hand_over()) ::execv("/proc/self/exe", av.data());
  w.log.error("the agent cannot restart itself: " + std::string(std::strerror(errno)));
  std::fflush(nullptr);
  ::_exit(1);  // the service manager starts it again
}

}  // namespace

int run_command(const Args& a) {
  // One malloc arena for all threads, set before any starts: the agent's threads allocate
  // little and seldom, and an arena of its own for each would cost more private memory than
  // the lock it saves.
  ::mallopt(M_ARENA_MAX, 1);
  // Lives for the process, like the plug-in it hosts.
  static RunLoop* loop = new RunLoop(a);
  int code = 0;
  if (!loop->start(&code)) return code;
  code = loop->loop();
  std::fflush(nullptr);
  // The plug-in's threads never end; leaving without static destruction keeps them safe.
  ::_exit(code);
}

}  // namespace corvane
