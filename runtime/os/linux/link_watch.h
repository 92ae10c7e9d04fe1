// rtnetlink's link events (RTMGRP_LINK) for whoever must answer a link brought up at once,
// and the one request that answers it: a link set down (or up).
#pragma once

#include <libmnl/libmnl.h>

#include <functional>
#include <memory>

#include "runtime/os/linux/link_entries.h"

namespace pal::linux_os {

class LinkWatch {
 public:
  // Subscribed and non-blocking; see ok().
  LinkWatch();
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  bool ok() const { return nl_ != nullptr; }
  int error() const { return error_; }
  // Readable when events wait.
  int fd() const;
  // Gives each link the waiting events show (as they show it) to fn, without waiting: 0 once
  // none waits; ENOBUFS when the kernel dropped events (list the links afresh); else an errno.
  int take(const std::function<void(const NlLink&)>& fn);

 private:
  mnl_socket* nl_ = nullptr;
  int error_ = 0;
  std::unique_ptr<char[]> buf_;
};

// Sets the link down (up false) or up; 0 or the kernel's errno.
int set_link_up(NlSocket& nl, int index, bool up);

}  // namespace pal::linux_os
