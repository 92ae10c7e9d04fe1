// Fetchwell: the agent's downloader. Takes curl's options for what the agent needs
// (-f, --retry, --retry-delay, --output, --url, --connect-timeout, --max-time,
// --max-filesize, --retry-max-time) and exits with curl's codes, so that callers can read
// the result the same way. Nothing a server does can stall it: each attempt, the page size
// and the time spent retrying (a server's Retry-After included) have bounds by default.
//
// CORVANE_PROBE_MARK in the environment (set by the agent) is the socket mark of its
// connections, which the agent's IP drop lets through so that the guard can still measure.
// CORVANE_PROBE_PORTS ("LOW-HIGH", set by the agent) is the source-port range of its
// connections: ports below ip_unprivileged_port_start, which no user can bind, so that no
// user can starve the probe of ports. A connection that cannot leave this machine (no
// socket, no source port, refused on the way out by netfilter or a full conntrack table)
// ends with its own code, kLocalError, not curl's "could not
// connect": it says nothing about the server.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "runtime/os/linux/local_refusal.h"

namespace {

constexpr int kUsage = 2;  // curl's exit code for a bad command line
constexpr int kLocalError = 120;  // ours: the connection could not leave this machine

struct Options {
  bool fail = false;
  bool silent = false;
  long retries = 0;
  long retry_delay_s = -1;  // -1: curl's backoff (1 s, doubling, at most 10 min)
  double connect_timeout_s = 10;
  double max_time_s = 30;            // each attempt
  curl_off_t max_filesize = 1 << 20;  // the page; the guard's pages are a few bytes
  double retry_max_time_s = 60;       // no retry starts, and no wait runs, past this
  std::uint32_t mark = 0;
  long port_low = 0, port_high = 0;  // 0: any source port
  std::string output;
  std::string url;
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "Fetchwell: %s\n"
               "usage: Fetchwell [-f] [-s] [--retry N] [--retry-delay S] [--connect-timeout S]\n"
               "                 [--max-time S] [--max-filesize BYTES] [--retry-max-time S]\n"
               "                 [--output PATH] --url URL\n",
               why.c_str());
  return kUsage;
}

bool to_long(const char* s, long& out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || errno || v < 0) return false;
  out = v;
  return true;
}

bool to_seconds(const char* s, double& out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (!*s || *end || errno || !std::isfinite(v) || v < 0 || v > 86400.0 * 365) return false;
  out = v;
  return true;
}

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

// Returns 0 to go on, else the exit code: 0 too after --help or --version (then done is
// set), kUsage after a usage error.
int parse(int argc, char** argv, Options& o, bool& done) {
  CLI::App app{"Fetchwell: the agent's downloader; exits with curl's codes, or 120 when the connection could "
               "not leave this machine.", "Fetchwell"};
  app.set_version_flag("--version", std::string("Fetchwell ") + CORVANE_VERSION);
  std::string retries, retry_delay, connect_timeout, max_time, max_filesize, retry_max_time, url_opt;
  std::vector<std::string> urls;
  app.add_flag("-f,--fail", o.fail, "fail on an HTTP error (exit 22)");
  app.add_flag("-s,--silent", o.silent, "say nothing");
  app.add_option("--retry", retries, "retries after a transient failure");
  app.add_option("--retry-delay", retry_delay, "seconds between retries (default: curl's backoff)");
  app.add_option("--connect-timeout", connect_timeout, "seconds for each connection (default 10)");
  app.add_option("-m,--max-time", max_time, "seconds for each attempt (default 30)");
  app.add_option("--max-filesize", max_filesize, "largest page taken, in bytes (default 1 MiB)");
  app.add_option("--retry-max-time", retry_max_time, "no retry starts, and no wait runs, past this (default 60)");
  app.add_option("-o,--output", o.output, "the file to write");
  app.add_option("--url", url_opt, "the URL");
  app.add_option("URL", urls, "the URL (or --url)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    done = true;
    return rc == 0 ? 0 : kUsage;
  }
  done = true;
  auto given = [&](const char* name) { return app.count(name) > 0; };
  if (given("--retry") && !to_long(retries.c_str(), o.retries)) return usage("--retry needs a count");
  if (given("--retry-delay") && !to_long(retry_delay.c_str(), o.retry_delay_s)) return usage("--retry-delay needs seconds");
  if (given("--connect-timeout") && !to_seconds(connect_timeout.c_str(), o.connect_timeout_s))
    return usage("--connect-timeout needs seconds");
  if (given("--max-time") && !to_seconds(max_time.c_str(), o.max_time_s)) return usage("--max-time needs seconds");
  if (given("--max-filesize")) {
    long n = 0;
    if (!to_long(max_filesize.c_str(), n) || n == 0) return usage("--max-filesize needs a byte count");
    o.max_filesize = n;
  }
  if (given("--retry-max-time") && !to_seconds(retry_max_time.c_str(), o.retry_max_time_s))
    return usage("--retry-max-time needs seconds");
  if (given("--output") && o.output.empty()) return usage("--output needs a path");
  // The plug-in names its files the Windows way; '\' separates folders here too.
  for (char& c : o.output)
    if (c == '\\') c = '/';
  if (given("--url")) urls.insert(urls.begin(), url_opt);
  if (urls.size() > 1) return usage("only one URL is taken");
  if (urls.empty() || urls[0].empty()) return usage("no URL specified");
  o.url = urls[0];
  done = false;
  return 0;
}

// The output file, made on the first byte as curl makes it, and emptied for a retry.
struct Sink {
  std::string path;
  int fd = -1;
  curl_off_t written = 0;
  curl_off_t max = 0;
  bool failed = false;
  bool too_big = false;
};

// The connection being made, watched while curl waits for it: whether its handshake has
// so far never left this machine.
struct ConnWatch {
  std::uint32_t mark = 0;
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool syn_refused = false;
};

int watch_connect(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<ConnWatch*>(arg);
  if (w->fd != CURL_SOCKET_BAD) (void)pal::linux_os::read_syn_never_left(w->fd, w->syn_refused);
  return 0;
}

int mark_socket(void* arg, curl_socket_t fd, curlsocktype purpose) {
  auto* w = static_cast<ConnWatch*>(arg);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    w->fd = fd;
    w->syn_refused = false;
  }
  const std::uint32_t mark = w->mark;
  if (purpose == CURLSOCKTYPE_IPCXN && mark != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    // Only a privileged run can mark; unmarked, the connection is one like any other.
    static bool told = false;
    if (!told) std::fprintf(stderr, "Fetchwell: socket mark not set: %s\n", std::strerror(errno));
    told = true;
  }
  return CURL_SOCKOPT_OK;
}

// Opens the connection's socket as curl would, remembering why it could not.
curl_socket_t open_socket(void* arg, curlsocktype, curl_sockaddr* a) {
  curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd == CURL_SOCKET_BAD) *static_cast<int*>(arg) = errno;
  return fd;
}

// "LOW-HIGH", cut to the ports no user may bind; false (with a word on stderr) when none
// of it is left.
bool parse_ports(const char* s, long& low, long& high) {
  long a = 0, b = 0;
  const char* dash = std::strchr(s, '-');
  if (!dash || !to_long(std::string(s, dash).c_str(), a) || !to_long(dash + 1, b) || a < 1 || b > 65535 || a > b) {
    std::fprintf(stderr, "Fetchwell: CORVANE_PROBE_PORTS \"%s\" is not a range; any source port is taken\n", s);
    return false;
  }
  std::string why;
  if (!pal::linux_os::privileged_port_range(a, b, why)) {
    std::fprintf(stderr, "Fetchwell: CORVANE_PROBE_PORTS \"%s\": %s; any source port is taken\n", s, why.c_str());
    return false;
  }
  low = a;
  high = b;
  return true;
}

// Whether a failed transfer never left this machine.
bool local_failure(CURLcode rc, CURL* c, int socket_errno, bool syn_refused) {
  if (rc == CURLE_INTERFACE_FAILED) return true;  // no source port of the range was free
  if (rc == CURLE_OPERATION_TIMEDOUT && syn_refused) return true;  // its SYN was refused on the way out
  if (rc != CURLE_COULDNT_CONNECT) return false;
  if (socket_errno != 0 || syn_refused) return true;
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  return pal::linux_os::refused_here_errno(static_cast<int>(os_errno));
}

bool parse_mark(const char* s, std::uint32_t& out) {
  if (!s || !*s) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 0);
  if (*end || errno || v == 0 || v > 0xffffffffUL || *s == '-') return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

size_t on_data(char* data, size_t size, size_t n, void* arg) {
  auto* s = static_cast<Sink*>(arg);
  size_t len = size * n;
  // A page without a length is cut here, once it passes the cap.
  if (s->written + static_cast<curl_off_t>(len) > s->max) {
    s->too_big = true;
    return 0;
  }
  if (s->path.empty()) {
    if (std::fwrite(data, 1, len, stdout) != len) return 0;
    s->written += static_cast<curl_off_t>(len);
    return len;
  }
  if (s->fd < 0) {
    s->fd = ::open(s->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (s->fd < 0) {
      s->failed = true;
      return 0;
    }
  }
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(s->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  s->written += static_cast<curl_off_t>(len);
  return len;
}

bool transient_http(long code) {
  return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool done = false;
  if (int rc = parse(argc, argv, o, done); rc != 0 || done) return rc;
  if (const char* m = std::getenv("CORVANE_PROBE_MARK"); m && !parse_mark(m, o.mark))
    std::fprintf(stderr, "Fetchwell: CORVANE_PROBE_MARK \"%s\" is not a mark; connections go unmarked\n", m);
  if (const char* p = std::getenv("CORVANE_PROBE_PORTS"); p && *p) parse_ports(p, o.port_low, o.port_high);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return CURLE_FAILED_INIT;
  CURL* c = curl_easy_init();
  if (!c) return CURLE_FAILED_INIT;

  Sink sink;
  sink.path = o.output;
  sink.max = o.max_filesize;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, o.fail ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout_s * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.max_time_s * 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Fetchwell/1");
  // A page whose length is announced is refused before its first byte.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, o.max_filesize);
  ConnWatch watch;
  watch.mark = o.mark;
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, mark_socket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &watch);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_connect);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  int socket_errno = 0;
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &socket_errno);
  bool& syn_refused = watch.syn_refused;
  if (o.port_low != 0) {
    curl_easy_setopt(c, CURLOPT_LOCALPORT, o.port_low);
    curl_easy_setopt(c, CURLOPT_LOCALPORTRANGE, o.port_high - o.port_low + 1);
  }

  using clock = std::chrono::steady_clock;
  const auto retry_end = clock::now() + std::chrono::milliseconds(static_cast<long long>(o.retry_max_time_s * 1000));

  long backoff_ms = 1000;
  CURLcode rc = CURLE_OK;
  for (long left = o.retries;; --left) {
    errbuf[0] = 0;
    socket_errno = 0;
    watch.fd = CURL_SOCKET_BAD;
    syn_refused = false;
    rc = curl_easy_perform(c);
    if (sink.too_big) rc = CURLE_FILESIZE_EXCEEDED;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // What this machine refused is told at once: the caller's next pass tries again.
    bool again = (rc == CURLE_OPERATION_TIMEDOUT && !syn_refused) ||
                 ((rc == CURLE_OK || (o.fail && rc == CURLE_HTTP_RETURNED_ERROR)) && transient_http(code));
    if (!again || left <= 0) break;
    long long wait_ms = o.retry_delay_s >= 0 ? o.retry_delay_s * 1000LL : backoff_ms;
    // Whatever the server asks, the retrying ends at --retry-max-time: a Retry-After that
    // reaches past it ends the retries at once, as curl does; our own wait is shortened.
    const long long room =
        std::chrono::duration_cast<std::chrono::milliseconds>(retry_end - clock::now()).count();
    if (room <= 0) break;
    curl_off_t after = 0;
    if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0) {
      if (after > room / 1000) {
        if (!o.silent) std::fprintf(stderr, "Fetchwell: Retry-After %lld s is past --retry-max-time\n", static_cast<long long>(after));
        break;
      }
      wait_ms = static_cast<long long>(after) * 1000;
    }
    if (wait_ms > room) wait_ms = room;
    if (o.retry_delay_s < 0) backoff_ms = backoff_ms * 2 > 600000 ? 600000 : backoff_ms * 2;
    if (!o.silent)
      std::fprintf(stderr, "Fetchwell: transient problem, retrying in %lld ms, %ld retries left\n", wait_ms,
                   left - 1);
    // A retry starts the page afresh.
    if (sink.fd >= 0 && sink.written > 0) {
      if (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0) {
        rc = CURLE_WRITE_ERROR;
        break;
      }
      sink.written = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  // A completed transfer of an empty page still leaves the (empty) file.
  if (rc == CURLE_OK && !sink.path.empty() && sink.fd < 0) {
    sink.fd = ::open(sink.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sink.fd < 0) rc = CURLE_WRITE_ERROR;
  }
  if (sink.fd >= 0 && ::close(sink.fd) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
  if (sink.failed) rc = CURLE_WRITE_ERROR;
  if (sink.too_big) rc = CURLE_FILESIZE_EXCEEDED;
  int exit_code = static_cast<int>(rc);
  if (local_failure(rc, c, socket_errno, syn_refused)) exit_code = kLocalError;
  if (rc != CURLE_OK && !o.silent)
    std::fprintf(stderr, "Fetchwell: (%d) %s%s\n", exit_code,
                 exit_code == kLocalError ? "the connection could not leave this machine: " : "",
                 socket_errno  ? std::strerror(socket_errno)
                 : syn_refused ? "its handshake was refused on the way out (a netfilter rule or a full "
                                 "connection-tracking table)"
                 : errbuf[0]   ? errbuf
                               : curl_easy_strerror(rc));
  curl_easy_cleanup(c);
  curl_global_cleanup();
  return exit_code;
}
