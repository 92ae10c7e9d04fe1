#include "runtime/agenthost/config/server_url.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace corvane {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// A part of the parsed address; empty when it has none.
std::string part(CURLU* u, CURLUPart which) {
  char* s = nullptr;
  if (curl_url_get(u, which, &s, 0) != CURLUE_OK || !s) return "";
  std::string v(s);
  curl_free(s);
  return v;
}

bool has_part(CURLU* u, CURLUPart which) {
  char* s = nullptr;
  const bool has = curl_url_get(u, which, &s, 0) == CURLUE_OK;
  curl_free(s);
  return has;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The path as it goes on the wire: what a path may hold unencoded stays (RFC 3986 pchar and
// '/'), a valid %XX stays, every other byte (non-ASCII, '"', '<', a lone '%') is encoded.
std::string encode_path(const std::string& p) {
  static const std::string keep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       keep.find(static_cast<char>(c)) != std::string::npos;
    const bool escape = c == '%' && i + 2 < p.size() && is_hex(p[i + 1]) && is_hex(p[i + 2]);
    if (plain || escape) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The checks both addresses share; u holds the parsed text on success.
bool parse_common(const std::string& text, const char* what, bool https, Url& u, std::string& why) {
  u.reset(curl_url());
  if (!u) {
    why = "out of memory";
    return false;
  }
  // "198.18.1.2:8080" or "mgmt.example/agent": an address written without its scheme.
  const std::string head = text.substr(0, 6);
  if (text.find("://") == std::string::npos && strncasecmp(head.c_str(), "http:", 5) != 0 &&
      strncasecmp(head.c_str(), "https:", 6) != 0) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
      return c > ' ' && c < 0x7f && c != '"' && c != '\\';
    });
    why = std::string(what) + " has no " + (https ? "https:// or http://" : "http://") + " in front" +
          (plain ? std::string(": write \"") + (https ? "https://" : "http://") + text + "\"" : "");
    return false;
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    why = std::string(what) + " is not a usable address: " + curl_url_strerror(rc);
    return false;
  }
  const std::string scheme = part(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    why = std::string(what) + " must start with http:// or https://";
    return false;
  }
  // libcurl guesses at "http:/host" and "http:///host" (a host read out of what is a path):
  // only the written form, two slashes and a host, is taken.
  const std::size_t colon = text.find(':');
  const std::size_t after = text.find_first_not_of('/', colon + 1);
  const std::size_t slashes = (after == std::string::npos ? text.size() : after) - colon - 1;
  if (slashes != 2) {
    why = std::string(what) + " has " + std::to_string(slashes) + " slash" + (slashes == 1 ? "" : "es") +
          " after \"" + scheme + ":\": write " + scheme + "://host:port/path";
    return false;
  }
  if (has_part(u.get(), CURLUPART_USER) || has_part(u.get(), CURLUPART_PASSWORD) ||
      has_part(u.get(), CURLUPART_OPTIONS)) {
    why = std::string(what) + " may not hold a user name or password";
    return false;
  }
  // libcurl drops an empty query or fragment ("/?", "/#"): the text is looked at too.
  if (has_part(u.get(), CURLUPART_QUERY) || has_part(u.get(), CURLUPART_FRAGMENT) ||
      text.find_first_of("?#") != std::string::npos) {
    why = std::string(what) + " may not hold a query or fragment";
    return false;
  }
  // An escape in the host is decoded once by each reading ("%31" is "1", read again
  // "0.0.0.1"), and a zone id ("%25eth0") is dropped: the host is taken only as written.
  const std::size_t host_at = colon + 3;
  if (text.substr(host_at, text.find_first_of("/?#", host_at) - host_at).find('%') != std::string::npos) {
    why = std::string(what) + " has a '%' in its host name: write the name or address itself";
    return false;
  }
  if (has_part(u.get(), CURLUPART_PORT) && part(u.get(), CURLUPART_PORT) == "0") {
    why = std::string(what) + " has port 0";
    return false;
  }
  return true;
}

bool read_server_url(const std::string& text, ServerUrl& out, std::string& why, const char* what) {
  Url u;
  if (!parse_common(text, what, true, u, why)) return false;
  std::string path = encode_path(part(u.get(), CURLUPART_PATH));
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string port = part(u.get(), CURLUPART_PORT);
  ServerUrl s;
  s.tls = part(u.get(), CURLUPART_SCHEME) == "https";
  s.authority = part(u.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port);
  s.url = (s.tls ? "https://" : "http://") + s.authority + path;
  out = std::move(s);
  return true;
}

bool read_proxy_url(const std::string& text, std::string& out, std::string& why, const char* what) {
  Url u;
  if (!parse_common(text, what, false, u, why)) return false;
  if (part(u.get(), CURLUPART_SCHEME) != "http") {
    why = std::string(what) + " must start with http://";
    return false;
  }
  if (!has_part(u.get(), CURLUPART_PORT)) {
    why = std::string(what) + " needs its port (http://host:port)";
    return false;
  }
  if (part(u.get(), CURLUPART_PATH) != "/") {
    why = std::string(what) + " may not hold a path";
    return false;
  }
  out = "http://" + part(u.get(), CURLUPART_HOST) + ":" + part(u.get(), CURLUPART_PORT);
  return true;
}

// What is kept is read back as itself, so the check, the client and every later reading
// of the kept form mean one address; a form that moves on a second reading is refused.
bool same_when_read_again(const std::string& kept, const std::string& again, bool read, const char* what,
                          std::string& why) {
  if (read && again == kept) return true;
  why = std::string(what) + " is not read the same way twice (as " + kept + ", then " +
        (read ? "as " + again : "refused") + "): write the host and path plainly";
  return false;
}

}  // namespace

bool parse_server_url(const std::string& text, ServerUrl& out, std::string& why, const char* what) {
  ServerUrl first, second;
  if (!read_server_url(text, first, why, what)) return false;
  std::string ignored;
  if (!same_when_read_again(first.url, second.url, read_server_url(first.url, second, ignored, what), what, why))
    return false;
  out = std::move(first);
  return true;
}

bool parse_proxy_url(const std::string& text, std::string& out, std::string& why, const char* what) {
  std::string first, second, ignored;
  if (!read_proxy_url(text, first, why, what)) return false;
  if (!same_when_read_again(first, second, read_proxy_url(first, second, ignored, what), what, why)) return false;
  out = std::move(first);
  return true;
}

}  // namespace corvane
