// Name look-ups with a bound, and one ICMP echo with a bounded wait for its reply.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <random>
#include <thread>

#include "runtime/os/linux/linux_internal.h"
#include "runtime/os/linux/local_refusal.h"
#include "runtime/os/linux/os_linux.h"

namespace pal::linux_os {
namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool found = false;
  std::uint32_t addr = 0;
  std::string canon;
};

bool system_resolver(const std::string& host, bool want_canon, std::uint32_t& addr,
                     std::string& canon) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = want_canon ? AI_CANONNAME : 0;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  bool found = false;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        addr = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        found = true;
        break;
      }
    }
    if (res->ai_canonname) canon = res->ai_canonname;
  }
  if (res) freeaddrinfo(res);
  return found;
}

std::atomic<Resolver> g_resolver{nullptr};
std::atomic<int> g_in_flight{0};

// getaddrinfo cannot be cancelled; it runs on a thread of its own so that the caller
// waits no longer than timeout_ms. A late answer is dropped with the shared state. A
// resolver that hangs keeps its thread, so only a few may be out at once: past that a
// look-up fails at once rather than piling up threads.
std::shared_ptr<Lookup> lookup(const std::string& host, bool want_canon, unsigned timeout_ms) {
  if (g_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    g_in_flight.fetch_sub(1);
    return nullptr;
  }
  auto st = std::make_shared<Lookup>();
  Resolver resolve = g_resolver.load();
  if (!resolve) resolve = system_resolver;
  try {
    std::thread([st, host, want_canon, resolve] {
      name_current_thread("name-lookup");
      std::uint32_t addr = 0;
      std::string canon;
      const bool found = resolve(host, want_canon, addr, canon);
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->done = true;
        st->found = found;
        st->addr = addr;
        st->canon = std::move(canon);
        st->cv.notify_all();
      }
      g_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    g_in_flight.fetch_sub(1);
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return st->done; }))
    return nullptr;
  return st;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len & 1) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

std::atomic<std::uint16_t> g_seq{0};

// The raw socket option that passes only the ICMP types whose bit is clear
// (<linux/icmp.h>, which clashes with <netinet/ip_icmp.h>).
constexpr int kIcmpFilter = 1;
struct IcmpFilter {
  std::uint32_t blocked;
};
// Room for a few replies, whatever the machine's default: nothing but them is queued.
constexpr int kReceiveBuffer = 64 * 1024;

// The kernel's count of packets this socket dropped (a full receive queue, mostly).
bool dropped_count(int fd, std::uint32_t& dropped) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof info[0])
    return false;
  dropped = info[SK_MEMINFO_DROPS];
  return true;
}

// Lets only the reply to want reach the socket. A raw ICMP socket is handed a copy of every
// ICMP packet the machine receives, loopback included, so any user's flood (a ping socket
// sending 65,000-byte echoes to 127.0.0.1) would fill its queue before the host's reply
// came; a ping socket is given only replies with its identifier, from any sender. Then the
// queue is emptied of what came before the filter, and the drop count taken.
bool admit_only_reply(int fd, bool raw, const EchoExpect& want, std::uint32_t& dropped) {
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
  if (raw) {
    const IcmpFilter only_replies{~(1u << ICMP_ECHOREPLY)};
    if (setsockopt(fd, SOL_RAW, kIcmpFilter, &only_replies, sizeof only_replies) != 0) return false;
  }
  // A raw socket's packet starts with the IP header, a ping socket's with the ICMP header;
  // the sender is read from the IP header either way.
  const sock_filter header = raw ? sock_filter BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0)
                                 : sock_filter BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF) + 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(want.from), 0, 6),
      header,
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(want.id), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return false;
  std::uint8_t junk[64];
  for (int i = 0; i < 1024 && recv(fd, junk, sizeof junk, MSG_DONTWAIT) >= 0; ++i) {
  }
  return dropped_count(fd, dropped);
}

// Whether a refused send is this machine's doing, which says nothing about the host: no
// buffer or memory, a netfilter rule or a full connection-tracking table (EPERM), or an
// unreachable that the routing table does not give (a rule's reroute).
bool refused_here(int e, std::uint32_t addr, std::uint32_t mark) {
  if (refused_here_errno(e)) return true;
  if (e != ENETUNREACH && e != EHOSTUNREACH) return false;
  // No route is the machine's true "cannot reach" (a cable out); a route there is not.
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (probe < 0) return true;
  if (mark != 0) (void)setsockopt(probe, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = addr;
  const bool routed = connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;  // sends nothing
  close(probe);
  return routed;
}

}  // namespace

void set_resolver(Resolver resolver) { g_resolver.store(resolver); }
int lookups_in_flight() { return g_in_flight.load(); }

bool resolve_ipv4(const std::string& host, unsigned timeout_ms, std::uint32_t& addr) {
  if (host.empty()) return false;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    addr = a.s_addr;
    return true;
  }
  auto st = lookup(host, false, timeout_ms);
  if (!st || !st->found) return false;
  addr = st->addr;
  return true;
}

std::string canonical_name(const std::string& name, unsigned timeout_ms) {
  if (name.empty()) return {};
  auto st = lookup(name, true, timeout_ms);
  if (!st) return {};
  return st->canon;
}

int ping(const std::string& host, unsigned timeout_ms, std::uint32_t mark) {
  std::uint32_t addr = 0;
  if (!resolve_ipv4(host, 2000, addr)) return EHOSTUNREACH;

  // A raw socket first (the agent has CAP_NET_RAW): its echoes take no identifier from the
  // kernel's ping-socket table, which any user allowed ping sockets could fill. The
  // datagram socket is for runs without the capability.
  bool raw = true;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0 && (errno == EPERM || errno == EACCES)) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = false;
  }
  if (fd < 0) return kPingNotSent;
  // The IP drop lets marked echoes out and their replies in. Setting a mark needs
  // CAP_NET_ADMIN; without it the echo goes unmarked, as any other program's would.
  if (mark != 0) (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);

  EchoExpect want;
  want.from = addr;
  want.seq = ++g_seq;
  std::random_device rd;
  want.cookie = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  want.id = htons(static_cast<std::uint16_t>(rd()));
  if (!raw) {
    // The kernel gives a ping socket its identifier (its port) when it is bound; with every
    // identifier held by others there is none, and no echo can be sent from here.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in self{};
    socklen_t slen = sizeof(self);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0) {
      close(fd);
      return kPingNotSent;
    }
    want.id = self.sin_port;
  }
  std::uint32_t dropped_before = 0;
  if (!admit_only_reply(fd, raw, want, dropped_before)) {
    close(fd);
    return kPingNotSent;  // a socket that any flood could fill proves no silence
  }

  std::uint8_t pkt[8 + sizeof(want.cookie)] = {};
  pkt[0] = ICMP_ECHO;
  std::memcpy(pkt + 4, &want.id, 2);
  std::uint16_t seq = htons(want.seq);
  std::memcpy(pkt + 6, &seq, 2);
  std::memcpy(pkt + 8, &want.cookie, sizeof(want.cookie));
  std::uint16_t sum = checksum(pkt, sizeof(pkt));
  std::memcpy(pkt + 2, &sum, 2);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  if (sendto(fd, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    const int e = errno ? errno : EIO;
    close(fd);
    return refused_here(e, addr, mark) ? kPingNotSent : e;
  }

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  int result = ETIMEDOUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    std::uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t flen = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &flen);
    if (n <= 0) continue;
    if (is_echo_reply(buf, static_cast<std::size_t>(n), raw, from.sin_addr.s_addr, want)) {
      result = 0;
      break;
    }
  }
  // Only replies to this echo pass the filter: any of them dropped for want of room was
  // an answer lost here, not the host's silence.
  std::uint32_t dropped_after = 0;
  if (result != 0 && (!dropped_count(fd, dropped_after) || dropped_after != dropped_before))
    result = kPingNotSent;
  close(fd);
  return result;
}

}  // namespace pal::linux_os
