#include "runtime/agenthost/config/server_warning.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "runtime/agenthost/config/server_url.h"

namespace corvane {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The host of an authority ("host[:port]", "[v6]:port"), without the brackets.
std::string host_of(const std::string& authority) {
  if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.rfind(':'));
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
  ServerUrl parsed;
  std::string why;
  // Read as the client reads it; an address it cannot use is refused elsewhere.
  if (url.empty() || !parse_server_url(url, parsed, why) || parsed.tls) return "";
  const std::string host = host_of(parsed.authority);
  if (loopback(host)) return "";
  return "server.url " + url + " is plain http to " + host +
         ": anyone on the way can fake \"online\" and acknowledge reports; use https://";
}

}  // namespace corvane
