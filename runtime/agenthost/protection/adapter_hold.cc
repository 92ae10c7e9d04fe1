/*
 * Holds an IP drop in force alongside links that were taken down, and takes down again links that
 * come up meanwhile. disable_ran applies or renews the drop and starts the watch thread; the
 * thread turns link events into calls of take_down_up_links; release stops the thread and then
 * lifts the drop. m_mu guards the state the threads share, and the thread is joined outside it
 * because it takes the same mutex. m_stop together with the eventfd ends the thread.
 */
#include "runtime/agenthost/protection/adapter_hold.h"

#include <linux/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/os/linux/link_watch.h"

namespace corvane {

namespace {
// Often enough that a drop lost to a firewall reload is back before long, seldom enough
// that a block held for days is not a commit every 2 s.
constexpr auto kRenew = std::chrono::seconds(60);
}  // namespace

// The link functions that act on the system through netlink. up_now and set_down return 0 or an
// errno value, which the callers pass to strerror. Loopback is left out of the list, so it is not
// taken down.
AdapterHold::Links AdapterHold::real_links() {
  Links l;
  l.up_now = [](std::map<int, std::string>& up) {
    std::vector<pal::linux_os::NlLink> links;
    if (int e = pal::linux_os::links_now(links)) return e;
    // Cleared only after the listing worked, so a failure leaves the caller's map as it was.
    up.clear();
    for (const auto& k : links)
      if ((k.flags & IFF_UP) && !(k.flags & IFF_LOOPBACK)) up[k.index] = k.name;
    return 0;
  };
  l.set_down = [](int index) {
    pal::linux_os::NlSocket nl(NETLINK_ROUTE);
    if (!nl.ok()) return nl.error();
    return pal::linux_os::set_link_up(nl, index, false);
  };
  return l;
}

AdapterHold::AdapterHold(LogFn log, DropFn drop, Links links)
    : m_log(std::move(log)), m_drop(std::move(drop)), m_links(std::move(links)) {}

// The caller holds m_mu and must join the returned thread after letting go of it:
// take_down_up_links locks m_mu, so a join under the lock could wait forever. The flag ends the
// loop; the write wakes a poll that has no timeout.
std::thread AdapterHold::stop_watch_locked() {
  m_stop = true;
  if (m_stop_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(m_stop_fd, &one, sizeof one);
  }
  return std::move(m_watch);
}

// Stops the watch but does not lift the drop; that is left to release(). The descriptor is closed
// after the join because the thread polls it.
AdapterHold::~AdapterHold() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    t = stop_watch_locked();
  }
  if (t.joinable()) t.join();
  if (m_stop_fd >= 0) ::close(m_stop_fd);
}

bool AdapterHold::holding() const {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_holding;
}

void AdapterHold::disable_ran(bool links_down) {
  std::lock_guard<std::mutex> lk(m_mu);
  const auto now = std::chrono::steady_clock::now();
  const bool first = !m_holding;
  m_holding = true;
  // The drop is applied at the start of a hold, at each run after a failure, and once 60 s have
  // passed since the last success. With a run every 2 s that is one commit in about 30 runs.
  if (first || m_drop_failed || now - m_armed >= kRenew) {
    std::string why;
    if (m_drop(true, &why) == 0) {
      m_armed = now;
      if (first) m_log(LogLevel::notice, "adapter block: the IP drop holds with it (loopback, the probes and the "
                                         "management channel spared)");
      else if (m_drop_failed) m_log(LogLevel::notice, "adapter block: the IP drop holds with it again");
      m_drop_failed = false;
    } else if (!m_drop_failed) {
      // The links are down all the same; a link brought up would carry traffic.
      m_log(LogLevel::error, "adapter block: the IP drop that holds with it cannot be applied: " + why);
      // Keeps a lasting failure to one log line; the next success clears it and is reported as
      // "again".
      m_drop_failed = true;
    }
  }
  // A watch that ended by itself stays joinable until release() joins it, so it is not started a
  // second time within the same hold.
  if (!links_down || m_watch.joinable()) return;
  m_stop = false;
  // Kept from one hold to the next. Non-blocking, so that the read in release() returns even when
  // nothing was written.
  if (m_stop_fd < 0) m_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stop_fd < 0) {
    m_log(LogLevel::warning, std::string("adapter block: links brought up are taken down at the next disable run "
                                         "only (eventfd: ") + std::strerror(errno) + ")");
    return;
  }
  m_watch = std::thread([this] { watch(); });
}

// Does nothing without a hold. The order matters: mark the hold as ended, stop and join the watch,
// then lift the drop.
void AdapterHold::release() {
  std::thread t;
  std::map<std::string, int> taken;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    if (!m_holding) return;
    m_holding = false;
    t = stop_watch_locked();
  }
  // Before the enable run goes on: the watch must not take its links down.
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lk(m_mu);
  // Takes the stop signal back out; left in, it would end the next hold's watch at its first poll.
  if (m_stop_fd >= 0) {
    std::uint64_t v;
    (void)!::read(m_stop_fd, &v, sizeof v);
  }
  // Empties the counts too, so the next hold starts from zero.
  taken.swap(m_taken);
  for (const auto& [name, n] : taken)
    m_log(LogLevel::info, "adapter block: link " + name + " was taken down again " + std::to_string(n) + " time(s)");
  std::string why;
  if (m_drop(false, &why) == 0) m_log(LogLevel::notice, "adapter block ended: the IP drop held with it is lifted");
  else m_log(LogLevel::error, "adapter block ended, but the IP drop held with it cannot be lifted: " + why);
  m_drop_failed = false;
}

// The link is set down before the lock is taken, so a slow netlink request does not hold up
// disable_ran() or holding(). A link that fails is logged and the others are still tried.
void AdapterHold::take_down_up_links(const std::map<int, std::string>& up) {
  if (m_links.marker_gone()) return;
  for (const auto& [index, name] : up) {
    const int e = m_links.set_down(index);
    std::lock_guard<std::mutex> lk(m_mu);
    if (e != 0) {
      m_log(LogLevel::warning, "adapter block: link " + name + " came up and cannot be taken down again: " +
                                   std::strerror(e));
      continue;
    }
    // The first time is logged here, later ones are only counted: a link that came up three times
    // gives one warning now and "3 time(s)" from release().
    if (m_taken[name]++ == 0)
      m_log(LogLevel::warning, "adapter block: link " + name + " came up and was taken down again");
  }
}

void AdapterHold::watch() {
  pal::linux_os::LinkWatch events;
  if (!events.ok()) {
    m_log(LogLevel::warning, std::string("adapter block: link events cannot be watched (") +
                                 std::strerror(events.error()) +
                                 "): links brought up are taken down at the next disable run only");
    return;
  }
  // Subscribed first, then listed: a link raised between the tool's run and now is seen.
  bool list = true;
  while (!m_stop) {
    std::map<int, std::string> up;
    if (list) {
      if (int e = m_links.up_now(up))
        m_log(LogLevel::warning, std::string("adapter block: the links cannot be listed: ") + std::strerror(e));
      list = false;
    }
    // Adds to the same map as the listing, so a link found by both is taken down once in this
    // round.
    const int e = events.take([&](const pal::linux_os::NlLink& l) {
      if ((l.flags & IFF_UP) && !(l.flags & IFF_LOOPBACK)) up[l.index] = l.name;
    });
    if (e == ENOBUFS) list = true;  // events were lost: the next round lists the links
    if (!up.empty() && !m_stop) take_down_up_links(up);
    // After lost events the loop must not wait: no further event may come for a link that is
    // already up.
    if (list) continue;
    pollfd fds[2] = {{events.fd(), POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
    // An interrupted poll leaves revents at the 0 set above, so the loop simply goes round again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      m_log(LogLevel::warning, std::string("adapter block: link events cannot be waited for: ") + std::strerror(errno));
      return;
    }
    // The signal is not read here; release() empties it after the join.
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace corvane
