#include "runtime/agenthost/mgmt_client.h"

// Two small requests every few seconds do not warrant a resident HTTP library: libcurl with
// the TLS, LDAP, Kerberos and SSH libraries it pulls in doubled the agent's resident size.
// A plain http:// server is therefore spoken to directly (HTTP/1.1, one request per
// connection). An https:// server is reached through libcurl, loaded on the first such
// request (certificates verified); once loaded it stays, as OpenSSL cannot be unloaded.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/agenthost/mgmt_answer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // host[:port] as written, for the Host header
  std::string prefix;     // path before the request's own, without a trailing '/'
};

bool parse_url(const std::string& base, Url& u, std::string& why) {
  std::string rest;
  if (base.rfind("http://", 0) == 0) {
    rest = base.substr(7);
  } else if (base.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = base.substr(8);
  } else {
    why = "the server address must start with http:// or https://";
    return false;
  }
  std::size_t slash = rest.find_first_of("/?#");
  u.authority = rest.substr(0, slash);
  u.prefix = slash == std::string::npos ? "" : rest.substr(slash);
  if (u.prefix.find_first_of("?#") != std::string::npos) {
    why = "the server address may not hold a query or fragment";
    return false;
  }
  for (unsigned char c : base)
    if (c <= ' ' || c == 0x7f) {
      why = "the server address holds a space or a control character";
      return false;
    }
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  const std::string& a = u.authority;
  if (a.empty() || a.find('@') != std::string::npos) {
    why = "the server address has no host, or holds a user name";
    return false;
  }
  std::string port_text;
  if (a.front() == '[') {
    std::size_t close = a.find(']');
    if (close == std::string::npos) {
      why = "unclosed '[' in the server address";
      return false;
    }
    u.host = a.substr(1, close - 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') {
        why = "bad port in the server address";
        return false;
      }
      port_text = a.substr(close + 2);
    }
  } else {
    std::size_t colon = a.find(':');
    u.host = a.substr(0, colon);
    if (colon != std::string::npos) port_text = a.substr(colon + 1);
  }
  if (u.host.empty()) {
    why = "no host in the server address";
    return false;
  }
  if (port_text.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) < 1 || std::stoi(port_text) > 65535) {
      why = "bad port in the server address";
      return false;
    }
    u.port = port_text;
  }
  return true;
}

// Resolves within the time left; a numeric address needs no lookup.
addrinfo* resolve(const Url& u, Clock::time_point deadline, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) == 0) return res;
  // A name: looked up in the background, so that a silent resolver cannot hold the request
  // beyond its time. The request block outlives a lookup that cannot be cancelled.
  struct Lookup {
    std::string host, port;
    addrinfo hints{};
    gaicb cb{};
  };
  auto* l = new Lookup{u.host, u.port, {}, {}};
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_flags = AI_NUMERICSERV;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_service = l->port.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete l;
    why = "name lookup could not start";
    return nullptr;
  }
  int rc;
  while ((rc = ::gai_error(&l->cb)) == EAI_INPROGRESS) {
    int left = ms_left(deadline);
    if (left == 0) break;
    timespec ts{left / 1000, (left % 1000) * 1000000L};
    ::gai_suspend(list, 1, &ts);
  }
  if (rc == EAI_INPROGRESS) {
    if (::gai_cancel(&l->cb) == EAI_NOTCANCELED) {
      why = "name lookup of " + u.host + " timed out";
      return nullptr;  // l is left to the lookup still running
    }
    rc = ::gai_error(&l->cb);
    if (rc == 0) ::freeaddrinfo(l->cb.ar_result);
    delete l;
    why = "name lookup of " + u.host + " timed out";
    return nullptr;
  }
  res = rc == 0 ? l->cb.ar_result : nullptr;
  if (rc != 0) why = "cannot resolve " + u.host + ": " + ::gai_strerror(rc);
  delete l;
  return res;
}

int connect_one(const addrinfo* ai, Clock::time_point deadline, std::string& why) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, ms_left(deadline))) < 0 && errno == EINTR) {
    }
    if (n == 0) {
      why = "connection timed out";
    } else {
      int err = 0;
      socklen_t len = sizeof err;
      if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
      why = std::string("cannot connect: ") + std::strerror(err ? err : errno);
    }
  } else {
    why = std::string("cannot connect: ") + std::strerror(errno);
  }
  ::close(fd);
  return -1;
}

bool send_all(int fd, const std::string& data, Clock::time_point deadline, std::string& why) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, ms_left(deadline)) == 0) {
        why = "timed out while sending";
        return false;
      }
      continue;
    }
    why = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The status code of the answer's status line, 0 when there is none.
long status_of(const std::string& head) {
  // "HTTP/1.x NNN" and then a space or the line's end.
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') return 0;
  for (int i = 9; i < 12; ++i)
    if (head[i] < '0' || head[i] > '9') return 0;
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return 0;
  return std::stol(head.substr(9, 3));
}

// The answer's body says why a request was refused; a few KiB of it are plenty.
constexpr std::size_t kBodyKept = 4096;

// Whether the head and the Content-Length bytes of body it announces are in.
bool answer_complete(const std::string& got) {
  const std::size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string lower = got.substr(0, end);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;  // none announced: the head is enough
  const std::size_t len = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  return got.size() - (end + 4) >= std::min(len, kBodyKept);
}

MgmtReply plain_request(const Url& u, const std::string& path, const std::string* body,
                        long timeout_ms) {
  MgmtReply reply;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string err;
  addrinfo* res = resolve(u, deadline, err);
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0 && ms_left(deadline) > 0; ai = ai->ai_next)
    fd = connect_one(ai, deadline, err);
  if (res) ::freeaddrinfo(res);
  if (fd < 0) {
    reply.error = u.authority + ": " + (err.empty() ? "connection timed out" : err);
    return reply;
  }
  std::string req = (body ? "POST " : "GET ") + u.prefix + path + " HTTP/1.1\r\nHost: " +
                    u.authority + "\r\nUser-Agent: corvane-agent\r\nConnection: close\r\n";
  if (body) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n\r\n" + *body;
  } else {
    req += "\r\n";
  }
  long code = 0;
  if (send_all(fd, req, deadline, err)) {
    // The answer is read to its end (the server closes), bounded in size and time; the
    // status line and the start of the body are kept.
    std::string head;
    const std::size_t keep = 8192 + kBodyKept;
    char buf[4096];
    std::size_t total = 0;
    bool timed_out = false;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (head.size() < keep)
          head.append(buf, std::min(static_cast<std::size_t>(n), keep - head.size()));
        total += static_cast<std::size_t>(n);
        if (total > (1u << 20)) break;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        err = std::string("receive: ") + std::strerror(errno);
        break;
      }
      // Once the answer's head is in, a server that keeps the connection open is not waited
      // for longer than the body it announced (or the deadline).
      if (answer_complete(head)) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms_left(deadline)) == 0) {
        timed_out = true;
        break;
      }
    }
    code = status_of(head);
    if (code == 0)
      err = timed_out ? "no answer within " + std::to_string(timeout_ms) + " ms"
                      : (err.empty() ? "no HTTP answer" : err);
    const std::size_t end = head.find("\r\n\r\n");
    if (code != 0 && end != std::string::npos) reply.body = head.substr(end + 4, kBodyKept);
  }
  ::close(fd);
  reply.status = code;
  if (code == 0) reply.error = u.authority + ": " + err;
  return reply;
}

// libcurl, loaded on the first https request.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_easy_reset) reset = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;
};

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      c.error = std::string("https needs libcurl: ") + (e ? e : "cannot load libcurl.so.4");
      return;
    }
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      ok = ok && fn != nullptr;
    };
    get(c.global_init, "curl_global_init");
    get(c.easy_init, "curl_easy_init");
    get(c.setopt, "curl_easy_setopt");
    get(c.perform, "curl_easy_perform");
    get(c.getinfo, "curl_easy_getinfo");
    get(c.strerror, "curl_easy_strerror");
    get(c.reset, "curl_easy_reset");
    get(c.slist_append, "curl_slist_append");
    get(c.slist_free_all, "curl_slist_free_all");
    if (!ok || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      c.error = "https needs libcurl: libcurl.so.4 is unusable";
      c.easy_init = nullptr;
    }
  });
  return c;
}

size_t keep_head(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (body->size() < kBodyKept) body->append(data, std::min(len, kBodyKept - body->size()));
  return len;
}

MgmtReply tls_request(const std::string& url, const std::string* body, long timeout_ms) {
  MgmtReply reply;
  const Curl& k = curl();
  if (!k.easy_init) {
    reply.error = k.error;
    return reply;
  }
  // One handle for every https request, one request at a time: it keeps the certificate
  // store it loaded and the connection, which otherwise cost a CA bundle parse and a full
  // handshake every few seconds.
  static std::mutex busy;
  static CURL* c = nullptr;
  std::lock_guard<std::mutex> lock(busy);
  if (c) {
    k.reset(c);
  } else if (!(c = k.easy_init())) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  curl_slist* headers = nullptr;
  k.setopt(c, CURLOPT_URL, url.c_str());
  k.setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  k.setopt(c, CURLOPT_NOSIGNAL, 1L);
  k.setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  k.setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  k.setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  k.setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  k.setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  k.setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  // The server is reached directly; a proxy from the environment would change who answers.
  k.setopt(c, CURLOPT_PROXY, "");
  k.setopt(c, CURLOPT_WRITEFUNCTION, keep_head);
  k.setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (body) {
    headers = k.slist_append(headers, "Content-Type: application/json");
    k.setopt(c, CURLOPT_HTTPHEADER, headers);
    k.setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    k.setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = k.perform(c);
  // Nothing of this request may outlive it in the handle.
  k.setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  k.setopt(c, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  k.setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  if (rc == CURLE_OK)
    k.getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  else
    reply.error = k.strerror(rc);
  k.slist_free_all(headers);
  return reply;
}

}  // namespace

MgmtClient::MgmtClient(std::string base_url, long timeout_ms)
    : m_base(std::move(base_url)), m_timeout_ms(timeout_ms > 0 ? timeout_ms : 3000) {}

MgmtReply MgmtClient::request(const std::string& path, const std::string* body) const {
  MgmtReply reply;
  if (m_base.empty()) {
    reply.error = "no management server configured";
    return reply;
  }
  Url u;
  if (!parse_url(m_base, u, reply.error)) return reply;
  if (u.tls) return tls_request(m_base + path, body, m_timeout_ms);
  return plain_request(u, path, body, m_timeout_ms);
}

bool MgmtClient::online(std::string* why) const {
  MgmtAnswer a = read_online_answer(request("/online", nullptr));
  if (!a.ok && why) *why = a.why;
  return a.ok;
}

bool MgmtClient::post_report(const std::string& json, std::string* why) const {
  MgmtAnswer a = read_report_answer(request("/reports", &json));
  if (!a.ok && why) *why = a.why;
  return a.ok;
}

}  // namespace corvane
