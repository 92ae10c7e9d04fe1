/*
 * Finds the names that say which machine this is and who sits at it. The canonical host name may
 * take a slow resolver query, so one process-wide record keeps the result: whichever of
 * start_host_name_lookup() and full_host_name() first sets started runs the query. Until done is
 * set, other callers get the short name and do not wait for the resolver.
 */
#include "runtime/agenthost/service/identity.h"

#include <netdb.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

namespace {

struct Lookup {
  // Guards the fields below and is not held during the query, so a slow resolver blocks no caller
  // here.
  std::mutex mu;
  bool started = false;
  bool done = false;
  std::string name;
};
Lookup& lookup() {
  static Lookup* l = new Lookup;  // the background thread may outlive static destruction
  return *l;
}

std::string short_host_name() {
  // Zero-filled and passed one byte short, so the text ends in a null even if the name is cut.
  char buf[256] = {0};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

}  // namespace

std::string canonical_host_name() {
  const std::string short_name = short_host_name();
  if (short_name.empty()) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(short_name.c_str(), nullptr, &hints, &res) != 0 || !res) return short_name;
  // Copied before freeaddrinfo, which releases the memory ai_canonname points into.
  std::string full = res->ai_canonname && *res->ai_canonname ? res->ai_canonname : short_name;
  ::freeaddrinfo(res);
  return full;
}

void start_host_name_lookup() {
  Lookup& l = lookup();
  {
    std::lock_guard<std::mutex> lk(l.mu);
    if (l.started) return;
    l.started = true;
  }
  std::thread([&l] {
    std::string name = canonical_host_name();
    std::lock_guard<std::mutex> lk(l.mu);
    l.name = std::move(name);
    l.done = true;
  }).detach();
}

std::string full_host_name() {
  Lookup& l = lookup();
  {
    std::lock_guard<std::mutex> lk(l.mu);
    if (l.done) return l.name;
    if (l.started) return short_host_name();
    l.started = true;
  }
  std::string name = canonical_host_name();
  std::lock_guard<std::mutex> lk(l.mu);
  l.name = name;
  l.done = true;
  return name;
}

std::string user_of_uid(unsigned uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 where there is no fixed limit; 16384 bytes then serve.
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

std::string host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string default_agent_id() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  // A file that cannot be opened leaves id empty too, so this one test covers both cases.
  return id.empty() ? host_name() : id;
}

}  // namespace corvane
