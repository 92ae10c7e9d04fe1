// What holds with an adapter block besides the links the device tool took down: a link
// brought up again (by hand, a network manager) is taken down again at once, from its
// rtnetlink event rather than at the block's next disable run 2 s later, and the IP drop is
// in force (loopback, the probe mark and the management channel spared as under block=ip),
// so that a link up for a moment carries nothing. Both end with the block: before the
// first enable run of the check-in, or when the marker is seen gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/agenthost/service/log.h"

namespace corvane {

class AdapterHold {
 public:
  using LogFn = std::function<void(LogLevel, const std::string&)>;
  // on true: the drop in force (again); false: lifted. 0 or -1 with why.
  using DropFn = std::function<int(bool on, std::string* why)>;
  // The links this process sees that are up, but loopback: index -> name; an errno when
  // they cannot be listed. Set down takes one down: 0 or an errno.
  struct Links {
    std::function<int(std::map<int, std::string>& up)> up_now;
    std::function<int(int index)> set_down;
    // Whether the block's marker is known to be gone: the links an unblock or a check-in
    // brings up are theirs, not to be taken down again before the hold ends.
    std::function<bool()> marker_gone = [] { return false; };
  };

  AdapterHold(LogFn log, DropFn drop, Links links = real_links());
  // The watch ends; a drop in force stays (as after any stop: it lifts by its kernel-side
  // timeout, or with unblock).
  ~AdapterHold();
  AdapterHold(const AdapterHold&) = delete;
  AdapterHold& operator=(const AdapterHold&) = delete;

  // After each disable run of the block: the drop is put in force at the first and kept in
  // force after (renewed once a minute, so that one lost to a firewall reload comes back);
  // links_down (the run took every link down) starts the watch, which acts only on links
  // the tool has recorded.
  void disable_ran(bool links_down);
  // The block ends: the watch stops and the drop lifts. Nothing when none holds.
  void release();
  bool holding() const;

  static Links real_links();

 private:
  void watch();
  // Tells the watch to end (m_mu held); the thread, for the caller to join without it.
  std::thread stop_watch_locked();
  void take_down_up_links(const std::map<int, std::string>& up);

  LogFn m_log;
  DropFn m_drop;
  Links m_links;
  mutable std::mutex m_mu;
  bool m_holding = false;
  bool m_drop_failed = false;
  std::chrono::steady_clock::time_point m_armed{};
  std::thread m_watch;
  int m_stop_fd = -1;
  std::atomic<bool> m_stop{false};
  // Links taken down again by the watch, with how often (said once each, counted at the end).
  std::map<std::string, int> m_taken;
};

}  // namespace corvane
