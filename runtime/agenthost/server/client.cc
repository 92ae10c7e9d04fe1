#include "runtime/agenthost/server/client.h"

// libcurl speaks HTTP/1.1 (and TLS) for us: interim answers, chunked and close-delimited
// bodies, proxies, the addresses of a name in turn. What it takes leniently is judged here:
// the status line, conflicting lengths, and bounds on the answer's size.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/config/server_url.h"
#include "runtime/os/linux/local_refusal.h"

namespace corvane {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;   // a head (or the trailers) beyond this is refused
constexpr std::size_t kMaxBody = 1 << 20;     // and a body
constexpr std::size_t kBodyKept = 4096;       // the start of the body says why a request was refused

std::string_view without_eol(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One printable line of at most kMaxAnswerReason characters, for the log.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= kMaxAnswerReason) break;
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "HTTP/1.0" or "HTTP/1.1" (letter case counts), a space, three digits, then the end or a
// space and a reason without control characters but tab. 0 when the line is none.
long status_of(std::string_view line) {
  line = without_eol(line);
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ')
    return 0;
  long code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return 0;
  for (std::size_t i = 13; i < line.size(); ++i) {
    const auto u = static_cast<unsigned char>(line[i]);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return 0;
  }
  return code < 100 ? 0 : code;
}

// What one request received, judged as it arrives.
struct Exchange {
  long status = 0;          // of the head being read, interim ones included
  bool in_head = false;     // between a status line and its blank line
  bool final_head = false;  // the final (non-1xx) head is complete; what follows are trailers
  std::size_t head_bytes = 0;
  std::string length;  // the Content-Length of the final head, as written
  std::size_t body_bytes = 0;
  std::string body;   // its first kBodyKept bytes
  std::string fault;  // why the answer was refused here; empty when it was not
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  auto refuse = [&](std::string why) {
    x->fault = std::move(why);
    return size_t{0};  // ends the transfer
  };
  x->head_bytes += len;
  if (x->head_bytes > kMaxHead)
    return refuse(x->final_head ? "the answer's trailers are over 64 KiB" : "the answer's head is over 64 KiB");
  if (x->final_head) return len;  // a trailer
  if (!x->in_head) {
    x->status = status_of(line);
    if (x->status == 0) return refuse("not an HTTP/1.x status line: \"" + printable(without_eol(line)) + "\"");
    x->in_head = true;
    x->length.clear();
    return len;
  }
  const std::string_view text = without_eol(line);
  if (text.empty()) {  // the head's end; an interim answer is followed by another head
    x->in_head = false;
    if (x->status >= 200) x->final_head = true;
    x->head_bytes = 0;
    return len;
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && equal_nocase(text.substr(0, colon), "content-length")) {
    std::string_view v = text.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!x->length.empty() && x->length != v) return refuse("the answer gives two different Content-Lengths");
    x->length = std::string(v);
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  x->body_bytes += len;
  if (x->body_bytes > kMaxBody) {
    x->fault = "the answer's body is over 1 MiB";
    return 0;
  }
  if (x->body.size() < kBodyKept) x->body.append(data, std::min(len, kBodyKept - x->body.size()));
  return len;
}

// The connection being made, and whether its handshake has so far never left this machine
// (read while libcurl waits for it).
struct ConnWatch {
  std::uint32_t mark = 0;
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool syn_refused = false;
};

int mark_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* w = static_cast<ConnWatch*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  w->fd = fd;
  w->syn_refused = false;
  // Only a privileged agent can mark; unmarked, the connection is one like any other and
  // the drop takes it.
  if (w->mark != 0) (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &w->mark, sizeof w->mark);
  return CURL_SOCKOPT_OK;
}

// The configured source ports, cut to those no user may bind; none (any port) when none is
// left or the agent may not bind them.
void privileged_ports(MgmtOptions& o, long low, long high) {
  std::string why;
  if (low != 0 && pal::linux_os::privileged_port_range(low, high, why)) {
    o.port_low = low;
    o.port_high = high;
  }
}

// Why a transfer failed, in a few words and then libcurl's own message. refused_here: the
// connection never left this machine, which says nothing of the server.
std::string failure(CURLcode rc, const Exchange& x, const char* detail, long timeout_ms, bool refused_here) {
  if (!x.fault.empty()) return x.fault;
  if (refused_here && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT))
    return "refused on this machine, not by the server: the connection could not leave it (a netfilter rule or "
           "a full connection-tracking table)";
  std::string what;
  switch (rc) {
    case CURLE_INTERFACE_FAILED: what = "refused on this machine: no source port of its range was free"; break;
    case CURLE_COULDNT_RESOLVE_HOST: what = "cannot resolve the server's name"; break;
    case CURLE_COULDNT_RESOLVE_PROXY: what = "cannot resolve the proxy's name"; break;
    case CURLE_COULDNT_CONNECT: what = "cannot connect"; break;
    case CURLE_OPERATION_TIMEDOUT: what = "no complete answer within " + std::to_string(timeout_ms) + " ms"; break;
    case CURLE_GOT_NOTHING: what = "the connection closed without an answer"; break;
    case CURLE_PARTIAL_FILE: what = "the answer ended before its body did"; break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: what = "no valid HTTP answer"; break;
    case CURLE_RECV_ERROR: what = x.status ? "the answer broke off" : "no complete answer"; break;
    case CURLE_SEND_ERROR: what = "the request could not be sent"; break;
    case CURLE_FILESIZE_EXCEEDED: what = "the answer's body is over 1 MiB"; break;
    case CURLE_OK: what = "the answer ended before its head did"; break;  // libcurl took it
    default: what = curl_easy_strerror(rc); break;
  }
  if (detail && *detail) what += ": " + printable(detail);
  return what;
}

// Which proxy a failed request went through, as far as the client can tell: the configured
// one always; one of the environment unless no_proxy may have passed it by. Never its
// address from the environment, which may hold a password.
std::string proxy_note(const std::optional<std::string>& configured, bool tls) {
  if (configured) return configured->empty() ? "" : " (through the proxy " + *configured + ")";
  if (std::getenv("no_proxy") || std::getenv("NO_PROXY")) return "";
  // libcurl's order; for http only the lower-case name, which a web server's CGI cannot set.
  static const char* const for_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", nullptr};
  static const char* const for_http[] = {"http_proxy", "all_proxy", "ALL_PROXY", nullptr};
  for (const char* const* v = tls ? for_https : for_http; *v; ++v) {
    const char* value = std::getenv(*v);
    if (value && *value) return std::string(" (through the proxy of ") + *v + ")";
  }
  return "";
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One handle for every request of the client and its copies, one request at a time: it
// keeps the connection, the name cache, the certificate store and the TLS session.
struct MgmtClient::Session {
  std::mutex mu;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // holds the connection between requests
  ConnWatch watch;  // the connection this request is making
  ~Session() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  // The transfer set up on easy, to its end (libcurl keeps its time). libcurl 7.88 does not
  // watch the socket of a name's next address once an earlier one timed out, and would see
  // it connected only when the whole time is up: until connected, it is made to look a
  // twentieth of the time apart, so that every address has its turn.
  CURLcode perform(long timeout_ms) {
    const int look_ms = static_cast<int>(std::max(50L, timeout_ms / 20));
    if (!multi && !(multi = curl_multi_init())) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    int running = 1;
    CURLMcode mc = CURLM_OK;
    while (mc == CURLM_OK) {
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0 && watch.fd != CURL_SOCKET_BAD) (void)pal::linux_os::read_syn_never_left(watch.fd, watch.syn_refused);
      mc = curl_multi_poll(multi, nullptr, 0, connected > 0 ? 1000 : look_ms, nullptr);
    }
    CURLcode rc = mc == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
    curl_multi_remove_handle(multi, easy);
    return rc;
  }
};

MgmtClient::MgmtClient(std::string base_url, long timeout_ms, MgmtOptions options)
    : m_base(std::move(base_url)),
      m_timeout_ms(timeout_ms > 0 ? timeout_ms : 3000),
      m_options(std::move(options)),
      m_session(std::make_shared<Session>()) {
  ServerUrl u;
  if (m_base.empty()) {
    m_refused = "no management server configured";
  } else if (!parse_server_url(m_base, u, m_refused)) {
    m_refused = printable(m_base) + ": " + m_refused;
  } else {
    m_url = u.url;
    m_authority = u.authority;
  }
}

MgmtClient::MgmtClient(const AgentConfig& cfg)
    : MgmtClient(cfg.server_url, cfg.server_timeout_ms, MgmtOptions{cfg.server_proxy, cfg.folders.probe_mark}) {
  privileged_ports(m_options, cfg.folders.probe_port_low, cfg.folders.probe_port_high);
}

MgmtReply MgmtClient::request(const std::string& path, const std::string* body) const {
  MgmtReply reply;
  if (!m_refused.empty()) {
    reply.error = m_refused;
    return reply;
  }
  global_init();
  std::lock_guard<std::mutex> lock(m_session->mu);
  CURL*& c = m_session->easy;
  if (c) {
    curl_easy_reset(c);  // the options go; the connection and the caches stay
  } else if (!(c = curl_easy_init())) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  const std::string url = m_url + path;
  Exchange x;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");  // the body goes at once
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, m_timeout_ms);  // name, connection, answer: all of it
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, m_timeout_ms);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBody));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The authorities are looked up one at a time in the system's hashed folder, as the
  // handshake needs them: the whole bundle, parsed and kept, costs about a MiB.
  curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane-agent");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  if (m_options.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, m_options.proxy->c_str());  // "" none, whatever the environment says
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's tunnel answer is not the server's
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, mark_socket);
  m_session->watch = ConnWatch{m_options.mark};
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &m_session->watch);
  if (m_options.port_low != 0) {
    curl_easy_setopt(c, CURLOPT_LOCALPORT, m_options.port_low);
    curl_easy_setopt(c, CURLOPT_LOCALPORTRANGE, m_options.port_high - m_options.port_low + 1);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = m_session->perform(m_timeout_ms);
  long code = 0;
  if (rc == CURLE_OK && x.fault.empty() && x.final_head) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  const bool refused_here =
      m_session->watch.syn_refused || (rc == CURLE_COULDNT_CONNECT && pal::linux_os::refused_here_errno(static_cast<int>(os_errno)));
  // Nothing of this request may outlive it in the handle.
  curl_easy_reset(c);
  curl_slist_free_all(headers);
  if (code == 0) {
    reply.error = m_authority + ": " + failure(rc, x, detail, m_timeout_ms, refused_here) +
                  proxy_note(m_options.proxy, m_url.rfind("https:", 0) == 0);
    return reply;
  }
  reply.status = code;
  reply.body = std::move(x.body);
  return reply;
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
