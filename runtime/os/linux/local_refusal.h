// What tells a connection this machine never let out from one that met no answer, and
// the source ports no user can take. Header only: the downloader links nothing of ours.
#pragma once

#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace pal::linux_os {

// A failed connect or send that never left: a netfilter rule or a full connection-tracking
// table (EPERM), no buffer or memory, no source address or port.
inline bool refused_here_errno(int e) {
  return e == EPERM || e == ENOBUFS || e == ENOMEM || e == EAGAIN || e == EWOULDBLOCK || e == EADDRNOTAVAIL ||
         e == EADDRINUSE;
}

// Whether a TCP connection's handshake has so far never left this machine: still waiting,
// and every retransmitted SYN refused on the way out. connect() does not report a SYN that
// netfilter drops (a rule, a full conntrack table): the kernel only retries it. A
// retransmission that left is counted in tcpi_retrans until answered; one refused is not.
// Before the first retry (1 s) there is nothing to tell. False when fd is no TCP socket
// (closed meanwhile): then never_left is left as it was.
inline bool read_syn_never_left(int fd, bool& never_left) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || len < sizeof ti) return false;
  never_left = ti.tcpi_state == TCP_SYN_SENT && ti.tcpi_retransmits > 0 && ti.tcpi_retrans == 0;
  return true;
}

// [low, high] cut to the ports below ip_unprivileged_port_start, which no user may bind.
// False, with why, when none is left or this process may not bind them: then any source
// port is taken.
inline bool privileged_port_range(long& low, long& high, std::string& why) {
  long unprivileged = 1024;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re")) {
    if (std::fscanf(f, "%ld", &unprivileged) != 1) unprivileged = 1024;
    std::fclose(f);
  }
  const long top = high >= unprivileged ? unprivileged - 1 : high;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  const bool may_bind = ::syscall(SYS_capget, &hdr, data) == 0 &&
                        ((data[CAP_NET_BIND_SERVICE / 32].effective >> (CAP_NET_BIND_SERVICE % 32)) & 1u);
  if (low <= top && !may_bind) {
    why = "without CAP_NET_BIND_SERVICE the range cannot be used";
    return false;
  }
  if (low > top) {
    why = "no port of it is below ip_unprivileged_port_start (" + std::to_string(unprivileged) + ")";
    return false;
  }
  high = top;
  return true;
}

}  // namespace pal::linux_os
