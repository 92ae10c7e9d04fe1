// Alarms at the desk. The agent runs as a system service with no session bus of its own, so
// each alarm is taken to every active user session that logind knows: a graphical session
// gets a desktop notification on that user's bus, sent by a short-lived helper that runs with
// the user's credentials; a session without a notification server gets the text on its
// terminal. Delivery runs on a thread of its own, so the plug-in's threads never wait for a
// desktop.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/agenthost/alarms/center.h"

namespace corvane {

struct DeskSession {
  std::string id;     // logind's session id
  uid_t uid = 0;
  std::string user;
  bool graphical = false;  // x11, wayland or mir
  std::string bus;         // the user's bus address, "unix:path=/run/user/UID/bus"
  std::string tty;         // the session's terminal, "/dev/pts/3"; empty when it has none
};

// The active user sessions (no greeters, lock screens or background sessions).
using SessionLister = std::function<std::vector<DeskSession>()>;
SessionLister logind_sessions();

// What one alarm asks of a notification server.
struct DeskNote {
  std::string summary;
  std::string body;
  int urgency = 1;        // 0 low, 1 normal, 2 critical
  int expire_ms = -1;     // -1 the server's default, 0 never
  bool resident = false;  // stays after it is acted on
};
DeskNote desk_note(const AlarmRecord& r);

// The helper program's command line for one session, and the line it prints.
std::vector<std::string> desk_helper_args(const std::string& helper, const DeskSession& s,
                                          const DeskNote& n, std::uint32_t replaces_id);
// The helper's command line that closes the notification `id` on the session's bus.
std::vector<std::string> desk_close_args(const std::string& helper, const DeskSession& s, std::uint32_t id);

// The service manager's command (runner: systemd-run) that starts a helper command line,
// put after it, as a transient unit of the session user's own slice with a run-time limit:
// the helper then runs as the user, outside the agent's cgroup and mounts.
std::vector<std::string> transient_unit_args(const std::string& runner, const DeskSession& s, gid_t gid,
                                             const std::string& home, int limit_ms);
// systemd-run where the service manager runs; empty elsewhere.
std::string find_service_runner();

class DesktopNotifier {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr std::size_t kQueueLimit = 64;
  static constexpr int kHelperTimeoutMs = 5000;

  // runner: the service manager's (find_service_runner), through which each helper starts
  // (transient_unit_args); empty: as a child that takes the session user's credentials.
  DesktopNotifier(SessionLister sessions, std::string helper, Log log, std::string runner = "");
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Queues the alarm and returns at once; the oldest waiting alarm gives way when the
  // queue is full.
  void post(const AlarmRecord& r);
  // Queues the withdrawal of a kind alike: the notification it last showed in each session
  // is closed and forgotten, so that its next alarm is a new one. A terminal keeps its text.
  void withdraw(const std::string& kind);
  // Waits until every alarm and withdrawal queued so far has been delivered or given up.
  void drain();


 private:
  struct Job {
    AlarmRecord alarm;
    bool withdraw = false;  // close what alarm.kind showed
  };
  void push(Job job);
  void work();
  void deliver(const AlarmRecord& r);
  void close_shown(const std::string& kind);
  // Drops what the sessions that ended showed.
  void forget_ended(const std::vector<DeskSession>& sessions);
  // Runs the helper for one session; the first line it printed ("notified ID", "tty",
  // "closed ID"), or "" when it failed.
  std::string run_helper(const DeskSession& s, std::vector<std::string> args);

  SessionLister m_sessions;
  const std::string m_helper;
  const std::string m_runner;
  Log m_log;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Job> m_queue;
  bool m_busy = false;
  bool m_stop = false;
  // The notification that an alarm kind last showed in each session: a re-pop replaces it,
  // a withdrawal closes it.
  std::map<std::pair<std::string, std::string>, std::uint32_t> m_shown;
  std::thread m_thread;
};

// The helper installed with the agent, or the one beside the running program (a build tree);
// empty when neither is there and safe to run (root's, writable by root only).
std::string find_desk_helper();

}  // namespace corvane
