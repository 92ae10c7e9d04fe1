#include "runtime/agenthost/host_identity.h"

#include <netdb.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvane {

std::string canonical_host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  const std::string short_name = buf;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(short_name.c_str(), nullptr, &hints, &res) != 0 || !res) return short_name;
  std::string full = res->ai_canonname && *res->ai_canonname ? res->ai_canonname : short_name;
  ::freeaddrinfo(res);
  return full;
}

std::string full_host_name() {
  static const std::string name = canonical_host_name();
  return name;
}

std::string user_of_uid(unsigned uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name ? found->pw_name : "";
}

std::string seat_user() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return "";
  std::free(session);
  return user_of_uid(uid);
}

}  // namespace corvane
