/*
 * Decides whether a server URL sends its traffic in clear over a network, and words the warning if
 * so. An empty result means there is nothing to say: the scheme is not http, or the host is this
 * machine.
 */
#include "runtime/agenthost/server_warning.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace corvane {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The host of "scheme://host[:port][/path]", without the brackets of an IPv6 literal.
std::string host_of(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return "";
  std::string rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

bool loopback(const std::string& host) {
  const std::string h = lower(host);
  if (h == "localhost") return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return ::inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace

std::string plain_http_warning(const std::string& url) {
  if (lower(url.substr(0, 7)) != "http://") return "";
  const std::string host = host_of(url);
  if (loopback(host)) return "";
  return "server.url " + url + " is plain http to " + host +
         ": anyone on the way can fake \"online\" and acknowledge reports; use https://";
}

}  // namespace corvane
