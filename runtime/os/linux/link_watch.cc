/*
 * Subscribes a non-blocking rtnetlink socket to link changes and hands what waits on it to a
 * callback as NlLink values; separately, sends the request that changes one link's up flag.
 * Construction ends either with a bound socket and its buffer or with a null socket and the errno
 * kept, and fd and take test for that. A caller polls fd, then calls take, which reads until the
 * socket is empty. set_link_up goes through the caller's NlSocket, so its acknowledgement does not
 * mix with the events.
 */
#include "runtime/os/linux/link_watch.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace pal::linux_os {

namespace {
constexpr std::size_t kBuf = 64 * 1024;
}

LinkWatch::LinkWatch() {
  nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (nl_ && mnl_socket_bind(nl_, RTMGRP_LINK, MNL_SOCKET_AUTOPID) < 0) {
    error_ = errno ? errno : EIO;
    mnl_socket_close(nl_);
    nl_ = nullptr;
    return;
  }
  if (!nl_) {
    error_ = errno ? errno : EIO;
    return;
  }
  // A burst of events (many links at once) must not overrun it.
  int rcv = 1 << 20;
  setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  buf_.reset(new char[kBuf]);
}

LinkWatch::~LinkWatch() {
  if (nl_) mnl_socket_close(nl_);
}

int LinkWatch::fd() const { return nl_ ? mnl_socket_get_fd(nl_) : -1; }

int LinkWatch::take(const std::function<void(const NlLink&)>& fn) {
  if (!nl_) return error_ ? error_ : EBADF;
  for (;;) {
    // Each pass overwrites buf_, so fn has been given one read's links before the next read. An
    // error can therefore follow links already delivered.
    const ssize_t got = mnl_socket_recvfrom(nl_, buf_.get(), kBuf);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return errno ? errno : EIO;
    }
    const std::size_t n = static_cast<std::size_t>(got);
    if (!nl_messages_ok(buf_.get(), n)) return EBADMSG;
    std::vector<NlMsg> msgs;
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.get()); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      // Other messages of the group, such as RTM_DELLINK, are passed over. The length test makes
      // sure a whole ifinfomsg follows the netlink header.
      if (nlh->nlmsg_type == RTM_NEWLINK && nlh->nlmsg_len >= mnl_nlmsg_size(sizeof(ifinfomsg)))
        msgs.emplace_back(reinterpret_cast<const char*>(nlh), reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len);
    }
    for (const NlLink& l : parse_links(msgs)) fn(l);
  }
}

int set_link_up(NlSocket& nl, int index, bool up) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  ifinfomsg* ifm;
  nlmsghdr* nlh = nl_request(buf, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ifm);
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  // Limits the change to the IFF_UP bit: flags of 0 then take the link down and leave its other
  // flags alone.
  ifm->ifi_change = IFF_UP;
  ifm->ifi_flags = up ? IFF_UP : 0;
  return nl.request(nlh);
}

}  // namespace pal::linux_os
