// A netlink socket for one request at a time: every read is checked whole (nl_messages_ok)
// and walked against the request's sequence and port (nl_walk). Used by the backend's
// listings and by the device tool, which links only this and libmnl.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/os/linux/nl_walk.h"

namespace pal::linux_os {

// Starts a request of type and flags in buf (MNL_SOCKET_BUFFER_SIZE bytes will do): its
// header, returned, then the family header T, zeroed, for the caller to fill.
template <class T>
nlmsghdr* nl_request(char* buf, std::uint16_t type, std::uint16_t flags, T*& family) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  family = static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
  return nlh;
}

class NlSocket {
 public:
  // Opened and bound on bus (NETLINK_ROUTE, NETLINK_SOCK_DIAG) with a receive buffer that
  // holds a large dump's bursts; see ok().
  explicit NlSocket(int bus);
  ~NlSocket();
  NlSocket(const NlSocket&) = delete;
  NlSocket& operator=(const NlSocket&) = delete;

  bool ok() const { return nl_ != nullptr; }
  // The errno of a failed open or bind; 0 when ok.
  int error() const { return error_; }

  // Sends a dump request and gives each message of the answer to fn(const nlmsghdr*) until
  // the dump ends: 0, or an errno (nl_walk's). EINTR is a dump the kernel marks interrupted;
  // its rest is read away first, so the socket can take the next request at once.
  template <class Fn>
  int dump(nlmsghdr* req, Fn& fn) {
    if (int e = send(req)) return e;
    for (;;) {
      std::size_t n = 0;
      if (int e = receive(n)) return e;
      const int r = nl_walk(buf_.get(), n, seq_, portid_, fn);
      if (r == EINTR) return finish_interrupted(n);
      if (r != kNlMore) return r;
    }
  }

  // Sends a request that wants only the kernel's acknowledgement (NLM_F_ACK is set here):
  // 0, or the errno the kernel answered with or that sending or reading met.
  int request(nlmsghdr* req);

 private:
  int send(nlmsghdr* req);
  // One read into buf_ (a signal's EINTR retried), refused whole (EBADMSG) unless its
  // messages add up. 0 or an errno.
  int receive(std::size_t& n);
  // Reads up to the end of an interrupted dump, whose first n bytes are in buf_; EINTR,
  // or the errno of a read that failed meanwhile.
  int finish_interrupted(std::size_t n);

  // A dump message never exceeds 32 KiB; a bigger buffer costs nothing.
  static constexpr std::size_t kBuf = 64 * 1024;
  mnl_socket* nl_ = nullptr;
  int error_ = 0;
  // One buffer for all the socket's dumps, left unfilled: fresh pages for each dump showed
  // in a listing of a thousand sockets.
  std::unique_ptr<char[]> buf_;
  unsigned portid_ = 0;
  unsigned seq_ = 0;
};

}  // namespace pal::linux_os
