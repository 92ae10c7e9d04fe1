// What a local user does to blind the guard's probes from inside the machine: floods
// loopback with big ICMP echoes through ping sockets, or fills the connection-tracking
// table with UDP flows between loopback addresses. Children of the test take the user's
// identity; every loop is bounded in time and count, and nothing leaves loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace corvane_test {

// Forked children of uid, each running work(index, stop_fd) until stop() says to end or its
// own bound passes; work returns how much it did, and stop() the sum.
class UserChildren {
 public:
  template <typename Work>
  UserChildren(uid_t uid, int children, Work work) {
    if (::pipe(m_stop) != 0) return;
    for (int i = 0; i < children; ++i) {
      int out[2];
      if (::pipe(out) != 0) break;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(out[0]);
        ::close(m_stop[1]);
        long did = -1;
        if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) did = work(i, m_stop[0]);
        (void)!::write(out[1], &did, sizeof did);
        ::_exit(0);
      }
      ::close(out[1]);
      if (pid < 0) {
        ::close(out[0]);
        break;
      }
      m_kids.push_back({pid, out[0]});
    }
  }
  ~UserChildren() { stop(); }
  UserChildren(const UserChildren&) = delete;
  UserChildren& operator=(const UserChildren&) = delete;

  // Ends the children (they see the closed pipe) and sums what they did; -1 when one could
  // not become the user.
  long stop() {
    close_fd(m_stop[1]);
    return collect();
  }
  // The same once the children end by themselves (their own bound).
  long wait_done() { return collect(); }

  // Whether the stop pipe was closed (or the bound passed).
  static bool told_to_stop(int stop_fd, std::chrono::steady_clock::time_point until) {
    if (std::chrono::steady_clock::now() >= until) return true;
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  long collect() {
    for (Kid& k : m_kids) {
      long did = -1;
      if (::read(k.out, &did, sizeof did) != static_cast<ssize_t>(sizeof did)) did = -1;
      ::close(k.out);
      ::waitpid(k.pid, nullptr, 0);  // our own child, ending on the closed pipe or its bound
      m_done = (m_done < 0 || did < 0) ? -1 : m_done + did;
    }
    m_kids.clear();
    close_fd(m_stop[0]);
    close_fd(m_stop[1]);
    return m_done;
  }

 private:
  struct Kid {
    pid_t pid;
    int out;
  };
  int m_stop[2] = {-1, -1};
  std::vector<Kid> m_kids;
  long m_done = 0;
};

// Opens ping sockets to every group (a setting of the calling namespace); n.
inline int ping_sockets_for_all(int n) {
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
  return n;
}

// 65,000-byte echoes to 127.0.0.1 through ping sockets, as fast as the machine takes them,
// from `flooders` processes of uid, for at most max_s seconds and 10 million echoes each.
struct LoopbackFlood : UserChildren {
  LoopbackFlood(uid_t uid, int flooders, int max_s)
      : UserChildren(uid, ping_sockets_for_all(flooders), [max_s](int, int stop_fd) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(max_s);
          const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
          if (fd < 0) return -1L;
          static std::uint8_t echo[65000];
          echo[0] = 8;  // an echo request; the kernel fills the identifier and checksum
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          long sent = 0;
          for (long i = 0; i < 10000000; ++i) {
            if ((i & 63) == 0 && told_to_stop(stop_fd, until)) break;
            if (::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
          }
          ::close(fd);
          return sent;
        }) {}
};

// Fills the connection-tracking table of the calling namespace with assured UDP flows
// between loopback addresses, as uid: 64 client ports of 127.0.0.1 to port 9999 of up to
// 4096 addresses 127.1.x.y (262,144 flows, the kernel's default nf_conntrack_max), each
// answered (from the address it was sent to) and then used again after the 2 s a flow
// needs to count as a stream, which no eviction takes. Ends after the third use once the
// table is full (at most six uses) or after max_s; the sends of the last use that went out.
struct ConntrackFill : UserChildren {
  ConntrackFill(uid_t uid, int max_s)
      : UserChildren(uid, 1, [max_s](int, int stop_fd) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(max_s);
          constexpr int kClients = 64, kAddrs = 4100;  // a few flows over, for what times out
          const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
          int on = 1, big = 4 << 20;
          ::setsockopt(server, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
          ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
          sockaddr_in at{};
          at.sin_family = AF_INET;
          at.sin_port = htons(9999);
          if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1L;
          std::vector<int> clients;
          for (int k = 0; k < kClients; ++k) {
            const int c = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            from.sin_port = htons(static_cast<std::uint16_t>(20000 + k));
            if (c < 0 || ::bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return -1L;
            clients.push_back(c);
          }
          auto dest = [](int a) {
            sockaddr_in d{};
            d.sin_family = AF_INET;
            d.sin_port = htons(9999);
            d.sin_addr.s_addr = htonl(0x7F010000u | static_cast<std::uint32_t>(a + 1));
            return d;
          };
          // The server answers each datagram from the address it was sent to.
          auto answer = [&] {
            for (int n = 0; n < 100000; ++n) {
              char buf[8], ctl[64];
              sockaddr_in peer{};
              iovec iov{buf, sizeof buf};
              msghdr m{};
              m.msg_name = &peer;
              m.msg_namelen = sizeof peer;
              m.msg_iov = &iov;
              m.msg_iovlen = 1;
              m.msg_control = ctl;
              m.msg_controllen = sizeof ctl;
              if (::recvmsg(server, &m, 0) < 0) return;
              for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
                auto* pi = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
                pi->ipi_spec_dst = pi->ipi_addr;
                pi->ipi_ifindex = 0;
              }
              iov.iov_len = 1;
              (void)::sendmsg(server, &m, 0);
            }
          };
          // Round 0 makes the flows (the kernel evicts ones not yet streams to make room while
          // the table fills); the next rounds use each again, which makes it a stream, or
          // make it anew where it was evicted.
          auto t0 = std::chrono::steady_clock::now();
          long made = 0;
          auto table_full = [] {
            long count = 0, max = 1;
            std::ifstream("/proc/sys/net/netfilter/nf_conntrack_count") >> count;
            std::ifstream("/proc/sys/net/netfilter/nf_conntrack_max") >> max;
            return count >= max;
          };
          for (int round = 0; round < 6; ++round) {
            while (round > 0 && std::chrono::steady_clock::now() < t0 + std::chrono::milliseconds(2500))
              ::usleep(50000);
            // Past the third use, only while the kernel's clean-up of flows not yet streams
            // leaves room.
            if (round >= 3 && table_full()) break;
            t0 = std::chrono::steady_clock::now();
            made = 0;
            for (int a = 0; a < kAddrs; ++a) {
              if (told_to_stop(stop_fd, until)) return made;
              const sockaddr_in d = dest(a);
              for (int k = 0; k < kClients; ++k)
                if (::sendto(clients[k], "x", 1, 0, reinterpret_cast<const sockaddr*>(&d), sizeof d) == 1) ++made;
              answer();
              char junk[8];
              for (int k = 0; k < kClients; ++k)
                while (::recv(clients[k], junk, sizeof junk, 0) > 0) {
                }
            }
          }
          return made;
        }) {}
};

}  // namespace corvane_test
