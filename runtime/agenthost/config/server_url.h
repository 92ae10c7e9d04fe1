// The management server's address (and a proxy's), read by libcurl's URL parser: the
// configuration check and the client take the same view of it, so the check refuses
// exactly what the client could not use.
#pragma once

#include <string>

namespace corvane {

struct ServerUrl {
  std::string url;        // as requests are built from it: path percent-encoded, no trailing '/'
  std::string authority;  // host[:port] as libcurl reads it, for log lines
  bool tls = false;       // https
};

// http:// or https://, a host, a port (1-65535) when one is written, a path; no user name
// or password, query or fragment. False with the reason otherwise, which starts with what
// the address is called.
bool parse_server_url(const std::string& text, ServerUrl& out, std::string& why,
                      const char* what = "the server address");

// A proxy: http://host:port, the port written out (libcurl's default, 1080, is no web
// proxy's); no user name or password: credentials do not belong in a readable file.
bool parse_proxy_url(const std::string& text, std::string& out, std::string& why,
                     const char* what = "the proxy address");

}  // namespace corvane
