// Whether a link of the calling thread's namespace is up (its IFF_UP, as `ip link` shows it).
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <string>

namespace corvane_test {

inline bool link_is_up(const std::string& name) {
  bool up = false;
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return false;
  for (ifaddrs* p = ifa; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET && name == p->ifa_name) up = p->ifa_flags & IFF_UP;
  ::freeifaddrs(ifa);
  return up;
}

}  // namespace corvane_test
