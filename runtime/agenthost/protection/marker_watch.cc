#include "runtime/agenthost/protection/marker_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/os/portable_fs.h"

namespace corvane {

MarkerWatch::MarkerWatch(const std::string& registry_path) {
  const auto slash = registry_path.rfind('/');
  const std::string dir = pal::fs::folder_of(registry_path);
  m_name = slash == std::string::npos ? registry_path : registry_path.substr(slash + 1);
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  m_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_epoll < 0 || m_event < 0) {
    m_why = std::strerror(errno);
    if (m_epoll >= 0) ::close(m_epoll);
    m_epoll = -1;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = m_event;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_event, &ev);
  // SQLite writes the journal (-wal) and, at checkpoints, the file; a program that ends
  // closes them. Reads change nothing, so the agent's own looks do not wake it again.
  m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m_inotify < 0 ||
      ::inotify_add_watch(m_inotify, dir.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO) < 0) {
    m_why = std::strerror(errno);
    if (m_inotify >= 0) ::close(m_inotify);
    m_inotify = -1;
    return;
  }
  ev.data.fd = m_inotify;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_inotify, &ev);
}

MarkerWatch::~MarkerWatch() {
  for (int fd : {m_epoll, m_event, m_inotify})
    if (fd >= 0) ::close(fd);
}

void MarkerWatch::poke() {
  if (m_event < 0) return;
  const std::uint64_t one = 1;
  // A full counter already says there is news.
  (void)!::write(m_event, &one, sizeof one);
}

bool MarkerWatch::take() {
  bool news = false;
  std::uint64_t count = 0;
  if (m_event >= 0 && ::read(m_event, &count, sizeof count) == sizeof count) news = true;
  if (m_inotify < 0) return news;
  alignas(inotify_event) char buf[4096];
  ssize_t len;
  while ((len = ::read(m_inotify, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // The file itself and its "-wal", "-shm" and "-journal" companions; a lost event
      // (the queue overflowed) may have been one of them.
      if (ev->mask & IN_Q_OVERFLOW) news = true;
      if (ev->len && std::strncmp(ev->name, m_name.c_str(), m_name.size()) == 0 &&
          (ev->name[m_name.size()] == '\0' || ev->name[m_name.size()] == '-'))
        news = true;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return news;
}

}  // namespace corvane
