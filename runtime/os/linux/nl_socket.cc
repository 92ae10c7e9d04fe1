/*
 * Carries one netlink request at a time over a libmnl socket. send gives the request a fresh
 * number, receive reads into one reused buffer and refuses data whose message lengths do not add
 * up, and the dump loop then walks the messages by that number. An interrupted dump is read to its
 * end, so its remains do not meet the next request. Results are 0 or an errno.
 */
#include "runtime/os/linux/nl_socket.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace pal::linux_os {
namespace {

// Never 0, which callers would take for success.
int last_errno() { return errno ? errno : EIO; }

// Whether buf (checked by nl_messages_ok) holds the message that ends a dump.
bool holds_end(const char* buf, std::size_t len) {
  std::size_t off = 0;
  while (len - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf + off, sizeof(h));
    if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return true;
    off += NLMSG_ALIGN(static_cast<std::size_t>(h.nlmsg_len));
    if (off >= len) break;
  }
  return false;
}

}  // namespace

bool nl_messages_ok(const void* buf, std::size_t len) {
  auto* p = static_cast<const char*>(buf);
  std::size_t off = 0;
  while (len - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, p + off, sizeof(h));
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) return false;
    // Only the step is rounded up, so the last message may lack padding: a length of 18 steps 20,
    // and with 18 bytes left the walk ends. Without that test len - off would wrap.
    const std::size_t step = NLMSG_ALIGN(static_cast<std::size_t>(h.nlmsg_len));
    if (step >= len - off) break;
    off += step;
  }
  return true;
}

NlSocket::NlSocket(int bus) {
  nl_ = mnl_socket_open(bus);
  if (!nl_) {
    error_ = last_errno();
    return;
  }
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    error_ = last_errno();
    mnl_socket_close(nl_);
    nl_ = nullptr;
    return;
  }
  int rcv = 1 << 20;
  setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  portid_ = mnl_socket_get_portid(nl_);
}

NlSocket::~NlSocket() {
  if (nl_) mnl_socket_close(nl_);
}

int NlSocket::send(nlmsghdr* req) {
  if (!nl_) return error_ ? error_ : EBADF;
  req->nlmsg_seq = ++seq_;
  req->nlmsg_pid = 0;
  if (mnl_socket_sendto(nl_, req, req->nlmsg_len) < 0) return last_errno();
  return 0;
}

int NlSocket::receive(std::size_t& n) {
  if (!buf_) buf_.reset(new char[kBuf]);
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(nl_, buf_.get(), kBuf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    n = static_cast<std::size_t>(got);
    return nl_messages_ok(buf_.get(), n) ? 0 : EBADMSG;
  }
}

int NlSocket::finish_interrupted(std::size_t n) {
  while (!holds_end(buf_.get(), n)) {
    // receive overwrites both n and the buffer, so each round checks new data.
    if (int e = receive(n)) return e;
  }
  return EINTR;
}

int NlSocket::request(nlmsghdr* req) {
  req->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  // A query's answer comes before its acknowledgement; only the acknowledgement counts.
  auto ignore = [](const nlmsghdr*) {};
  return dump(req, ignore);
}

}  // namespace pal::linux_os
