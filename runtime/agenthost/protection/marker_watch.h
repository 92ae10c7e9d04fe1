// When the host looks at the adapter block marker, so that an idle agent does not wake for
// it: soon after a registry write or an enable run in this process (poke, from AgentOs),
// soon after the registry file changes on disk (another program's write: the check-in's
// corvane-reg, an administrator), every second while a block is held or a restart waits on
// the enable runs, and otherwise once a minute in case a change went unseen.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

class MarkerWatch {
 public:
  static constexpr std::int64_t kBusyMs = 1000;   // a block held, a restart pending
  static constexpr std::int64_t kIdleMs = 60000;  // the safety look when nothing happens
  static constexpr std::int64_t kSettleMs = 50;   // a write of several steps ends first

  // Watches the folder of the registry file for changes to that file (and its journal).
  explicit MarkerWatch(const std::string& registry_path);
  ~MarkerWatch();
  MarkerWatch(const MarkerWatch&) = delete;
  MarkerWatch& operator=(const MarkerWatch&) = delete;

  // Readable (poll POLLIN) when take() has news; -1 when it could not be set up. Without the
  // file's watch only the clock is left, at kBusyMs.
  int fd() const { return m_epoll; }
  // Why the file is not watched (changes by other programs are seen only at the next look);
  // empty when it is.
  const std::string& unwatched() const { return m_why; }
  // From any thread: something in this process may have changed the marker.
  void poke();
  // Reads what is pending; true when the marker may have changed.
  bool take();
  // The next look after one at now.
  std::int64_t next_look(std::int64_t now, bool busy) const {
    return now + (busy || m_inotify < 0 ? kBusyMs : kIdleMs);
  }

 private:
  int m_epoll = -1;
  int m_event = -1;
  int m_inotify = -1;
  std::string m_name;  // the registry file's name in its folder
  std::string m_why;
};

}  // namespace corvane
