/*
 * Delivers outbox entries to a syslog collector over RELP, on plain TCP or TLS. For a batch, the
 * sink opens one session, turns the entries into RFC 5424 messages shortened towards the
 * configured size, sends them one at a time, waiting for the answer to each, and closes; only a
 * clean close reports the batch as delivered. The calls on a session must come in the order open,
 * send, close. The functions after the sink read the names in a certificate, which the TLS check
 * compares with the permitted peers, and build and shorten the messages.
 */
#include "runtime/agenthost/delivery/relp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/agenthost/config/tls_files.h"
#include "runtime/agenthost/delivery/record_words.h"
#include "runtime/agenthost/delivery/report_json.h"
#include "runtime/agenthost/service/identity.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

// Printable US-ASCII without space, as the header fields must be; '-' for the rest.
std::string header_field(const std::string& s, size_t max) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) out += (c > 32 && c < 127) ? static_cast<char>(c) : '-';
  // "-" is the nil value of a syslog header; an empty field would shift the ones after it.
  return out.empty() ? "-" : out;
}

// Inside a quoted structured-data value these three characters need a backslash, or the value or
// its element would end early: a]b becomes a\]b.
std::string sd_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// Syslog allows a parameter name 32 characters and forbids space, '=', ']' and '"' in it. "WAIT_S"
// becomes "wait_s".
std::string sd_name(const std::string& k) {
  std::string out;
  for (char c : k.substr(0, 32)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out += (c > 32 && c < 127 && c != '=' && c != ']' && c != '"') ? c : '_';
  }
  return out;
}

// s shortened by at least by bytes where it can be (whole UTF-8 characters), the marker at
// its end naming how many bytes went; all of it cut when it is too short for that.
std::string cut(const std::string& s, size_t by) {
  auto marker = [](size_t lost) { return std::string(" ") + kCutMarker + std::to_string(lost) + " bytes cut]"; };
  // The marker's own length depends on how many digits the lost count has, so each digit count is
  // tried until it fits the count it produces. With by = 95 more than 99 bytes go once the marker
  // has its room, so one and two digits fail and three are tried.
  for (size_t digits = 1; digits < 20; ++digits) {
    const size_t room = marker(0).size() - 1 + digits;
    if (s.size() < by + room) break;
    // Room for the marker is taken from the text too, so the result is at least by bytes shorter.
    // If the cut falls inside a UTF-8 character, keep then moves back to that character's first
    // byte.
    size_t keep = s.size() - by - room;
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    if (std::to_string(s.size() - keep).size() == digits) return s.substr(0, keep) + marker(s.size() - keep);
  }
  return marker(s.size()).substr(1);
}

// Each step of a session (connecting, the handshake, each answer) ends within the time-out.
using Clock = std::chrono::steady_clock;

// One connection to the collector, with a single command in flight at a time. Methods that fail
// return false with the reason in *why, which must not be null here. After a failure the stream
// may stand in the middle of a frame, so the session is then only fit to be destroyed.
class RelpSession {
 public:
  RelpSession(const RelpConfig& cfg, std::uint32_t mark) : m_cfg(cfg), m_mark(mark) {}
  ~RelpSession() {
    // The TLS session refers to the credentials and the socket, so it goes first.
    if (m_tls) gnutls_deinit(m_tls);
    if (m_cred) gnutls_certificate_free_credentials(m_cred);
    if (m_fd >= 0) ::close(m_fd);
  }
  RelpSession(const RelpSession&) = delete;
  RelpSession& operator=(const RelpSession&) = delete;

  bool open(std::string* why) {
    const std::string port = std::to_string(m_cfg.port);
    const std::string where = m_cfg.host + ":" + port;
    if (!connect_tcp(why)) return false;
    if (m_cfg.tls && !start_tls(why)) return false;
    // The offer names the one command the agent uses; the collector must take it.
    std::string rsp;
    // As the first command this goes out as "1 open 58 relp_version=0..." with the length of the
    // data before it.
    if (!command("open", "relp_version=0\nrelp_software=corvane-agent\ncommands=syslog", &rsp, why)) {
      *why = "cannot open a RELP session with " + where + ": " + *why;
      return false;
    }
    // An answer that lists no commands at all is accepted; only a list without syslog is refused.
    if (rsp.find("commands=") != std::string::npos && rsp.find("syslog") == std::string::npos) {
      *why = "the collector " + where + " does not take syslog messages over RELP";
      return false;
    }
    return true;
  }

  bool send(const std::string& msg, std::string* why) { return command("syslog", msg, nullptr, why); }

  // The collector answers "close" after its answers to every message before it.
  bool close(std::string* why) {
    if (!command("close", "", nullptr, why)) return false;
    // Sends the TLS closing alert without waiting for the peer's. Its result does not matter, as
    // the answer to "close" has already arrived.
    if (m_tls) (void)gnutls_bye(m_tls, GNUTLS_SHUT_WR);
    return true;
  }

 private:
  int timeout_ms() const { return m_cfg.timeout_s * 1000; }

  bool connect_tcp(std::string* why) {
    const std::string port = std::to_string(m_cfg.port);
    const std::string where = m_cfg.host + ":" + port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int gai = ::getaddrinfo(m_cfg.host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) {
      *why = "cannot open a RELP session with " + where + ": " + ::gai_strerror(gai);
      return false;
    }
    std::string last = "no address";
    // The addresses are tried in the resolver's order until one connects. Each gets the whole
    // time-out, so a host with two silent addresses can take twice as long. The error reported is
    // that of the last one tried.
    for (addrinfo* a = res; a; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      // Marked before the first packet, as the probes are: the drop lets it out. Only a
      // privileged agent can mark; unmarked, the session is one like any other.
      if (m_mark != 0) (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &m_mark, sizeof m_mark);
      int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
      // The socket is non-blocking, so a connect in progress is waited for with poll. Becoming
      // writable only means that the attempt has ended; SO_ERROR says whether it succeeded.
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, timeout_ms());
        socklen_t len = sizeof err;
        if (n == 0)
          err = ETIMEDOUT;
        else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
      if (err == 0) {
        m_fd = fd;
        break;
      }
      last = std::strerror(err);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (m_fd < 0) *why = "cannot open a RELP session with " + where + ": " + last;
    return m_fd >= 0;
  }

  // Returns false so that a caller can record the reason and leave in one statement; timed_out
  // below works the same way.
  bool tls_failed(const char* step, int rc, std::string* why) {
    *why = "TLS with the collector " + m_cfg.host + ": " + step + ": " + gnutls_strerror(rc);
    return false;
  }

  bool start_tls(std::string* why) {
    int rc = gnutls_certificate_allocate_credentials(&m_cred);
    if (rc < 0) return tls_failed("credentials", rc, why);
    rc = gnutls_certificate_set_x509_trust_file(m_cred, m_cfg.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    // The call returns how many certificates it loaded, so zero, a file without any, is a failure
    // as well.
    if (rc <= 0) {
      *why = "TLS with the collector " + m_cfg.host + ": no CA certificate in " + m_cfg.ca_file +
             (rc < 0 ? std::string(" (") + gnutls_strerror(rc) + ")" : "");
      return false;
    }
    // The agent's own certificate is optional; it serves collectors that ask the client for one.
    if (!m_cfg.cert_file.empty()) {
      rc = gnutls_certificate_set_x509_key_file(m_cred, m_cfg.cert_file.c_str(), m_cfg.key_file.c_str(),
                                                GNUTLS_X509_FMT_PEM);
      if (rc < 0) return tls_failed(("the agent's certificate " + m_cfg.cert_file).c_str(), rc, why);
    }
    // NO_SIGNAL keeps a write to a connection the peer has closed from raising SIGPIPE, which
    // would end the process; MSG_NOSIGNAL does so for plain TCP.
    if ((rc = gnutls_init(&m_tls, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL)) < 0) return tls_failed("init", rc, why);
    if ((rc = gnutls_set_default_priority(m_tls)) < 0 ||
        (rc = gnutls_credentials_set(m_tls, GNUTLS_CRD_CERTIFICATE, m_cred)) < 0)
      return tls_failed("set-up", rc, why);
    // Server name indication carries DNS names only, so a host given as an IPv4 or IPv6 address is
    // not announced.
    in6_addr ip{};
    if (::inet_pton(AF_INET, m_cfg.host.c_str(), &ip) != 1 && ::inet_pton(AF_INET6, m_cfg.host.c_str(), &ip) != 1)
      (void)gnutls_server_name_set(m_tls, GNUTLS_NAME_DNS, m_cfg.host.data(), m_cfg.host.size());
    gnutls_transport_set_int(m_tls, m_fd);
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms());
    // On the non-blocking socket the handshake stops whenever it would block. The record direction
    // says which way it was stuck (1 is writing), and the one deadline covers all its round trips.
    while ((rc = gnutls_handshake(m_tls)) < 0) {
      if (gnutls_error_is_fatal(rc)) return tls_failed("handshake", rc, why);
      if (!wait(gnutls_record_get_direction(m_tls) ? POLLOUT : POLLIN, end)) {
        *why = "TLS with the collector " + m_cfg.host + ": no handshake within " + std::to_string(m_cfg.timeout_s) + " s";
        return false;
      }
    }
    return check_peer(why);
  }

  // The chain against the CA, then the names: the collector must be one of the permitted
  // peers (the host by default). The refusal says what would be accepted.
  bool check_peer(std::string* why) {
    // This call checks the chain only, not the name. A negative rc means that the check could not
    // be made; a non-zero status means that it was made and the certificate failed.
    unsigned status = 0;
    int rc = gnutls_certificate_verify_peers2(m_tls, &status);
    if (rc < 0) return tls_failed("the collector's certificate", rc, why);
    if (status != 0) {
      gnutls_datum_t text{};
      std::string says = "not trusted";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        says = reinterpret_cast<const char*>(text.data);
        gnutls_free(text.data);
      }
      *why = "TLS with the collector " + m_cfg.host + ": its certificate is refused against " + m_cfg.ca_file + ": " + says;
      return false;
    }
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(m_tls, &n);
    if (!list || n == 0) {
      *why = "TLS with the collector " + m_cfg.host + ": it showed no certificate";
      return false;
    }
    // The first certificate in the list is the collector's own; those after it belong to its
    // chain. One permitted peer that matches is enough.
    const std::string der(reinterpret_cast<const char*>(list[0].data), list[0].size);
    for (const std::string& p : m_cfg.permitted_peers)
      if (certificate_names_peer(der, p)) return true;
    std::string names, peers;
    for (const std::string& s : certificate_names(der)) names += (names.empty() ? "" : ", ") + s;
    for (const std::string& p : m_cfg.permitted_peers) peers += (peers.empty() ? "\"" : ", \"") + p + "\"";
    // The hint takes the first alternative name without its prefix, "DNS:log.lab" giving
    // "log.lab". With only a common name the general wording stays.
    std::string first = "the name it carries";
    for (const std::string& s : certificate_names(der))
      if (s.rfind("CN:", 0) != 0) {
        first = s.substr(s.find(':') + 1);
        break;
      }
    *why = "TLS with the collector " + m_cfg.host + ": its certificate names " + (names.empty() ? "nothing" : names) +
           ", none of " + peers + " (host \"" + m_cfg.host + "\"); to accept it, set [sinks.relp] host or " +
           "permitted_peers = [\"" + first + "\"]";
    return false;
  }

  bool wait(short events, Clock::time_point end) {
    for (;;) {
      // The time left is worked out anew on each turn, so signals that interrupt poll do not
      // extend the deadline. Less than a millisecond left counts as over.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  bool write_all(const std::string& data, std::string* why) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms());
    // A send may take only part of the data; off advances by what was taken. The deadline is for
    // the whole frame, not for each part.
    for (size_t off = 0; off < data.size();) {
      ssize_t n;
      if (m_tls) {
        n = gnutls_record_send(m_tls, data.data() + off, data.size() - off);
        // GnuTLS wants an interrupted send repeated with the same data, which holds here because
        // off has not moved.
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
          if (!wait(POLLOUT, end)) return timed_out("sending", why);
          continue;
        }
        if (n < 0) return tls_failed("sending", static_cast<int>(n), why);
      } else {
        n = ::send(m_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          if (!wait(POLLOUT, end)) return timed_out("sending", why);
          continue;
        }
        if (n < 0) {
          *why = "the collector " + m_cfg.host + " did not take a message: " + std::strerror(errno);
          return false;
        }
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }

  bool timed_out(const char* what, std::string* why) {
    *why = "the collector " + m_cfg.host + " did not answer within " + std::to_string(m_cfg.timeout_s) + " s (" + what + ")";
    return false;
  }

  // Some bytes more from the collector into m_in; false at its end or the time-out.
  bool read_some(Clock::time_point end, std::string* why) {
    char buf[4096];
    // Reading comes before waiting: GnuTLS may already hold decrypted bytes that poll on the
    // socket would not show.
    for (;;) {
      ssize_t n;
      if (m_tls) {
        n = gnutls_record_recv(m_tls, buf, sizeof buf);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
          if (!wait(POLLIN, end)) return timed_out("waiting for its answer", why);
          continue;
        }
        if (n < 0) return tls_failed("receiving", static_cast<int>(n), why);
      } else {
        n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          if (!wait(POLLIN, end)) return timed_out("waiting for its answer", why);
          continue;
        }
        if (n < 0) {
          *why = "the collector " + m_cfg.host + " dropped the session: " + std::strerror(errno);
          return false;
        }
      }
      if (n == 0) {
        *why = "the collector " + m_cfg.host + " closed the session";
        return false;
      }
      m_in.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  // One frame from the collector: TXNR SP COMMAND SP DATALEN [SP DATA] LF.
  bool read_frame(long* txnr, std::string* cmd, std::string* data, Clock::time_point end, std::string* why) {
    constexpr size_t kMaxAnswer = 64 * 1024;  // answers are short; anything longer is no RELP peer
    for (;;) {
      // The header is complete once the character after the length is there. For "2 rsp 6 200
      // OK\n" the spaces are at 1 and 5 and the length ends at 7.
      const size_t s1 = m_in.find(' '), s2 = s1 == std::string::npos ? s1 : m_in.find(' ', s1 + 1);
      size_t len_end = s2 == std::string::npos ? s2 : m_in.find_first_of(" \n", s2 + 1);
      if (len_end != std::string::npos) {
        char* e = nullptr;
        *txnr = std::strtol(m_in.c_str(), &e, 10);
        const unsigned long len = std::strtoul(m_in.c_str() + s2 + 1, &e, 10);
        // The digits must run right up to the space or line feed found above. The length is
        // checked before the data is waited for, so a huge one does not make m_in grow.
        if (e != m_in.c_str() + len_end || len > kMaxAnswer) {
          *why = "the collector " + m_cfg.host + " does not speak RELP";
          return false;
        }
        // With length 0 there is no space before the line feed, so the data starts at the line
        // feed itself. In the example above it starts at 8, and 8 + 6 + 1 = 15 bytes are needed.
        const size_t data_at = len_end + (len > 0 ? 1 : 0);
        if (m_in.size() >= data_at + len + 1) {
          if (m_in[data_at + len] != '\n') {
            *why = "the collector " + m_cfg.host + " does not speak RELP";
            return false;
          }
          *cmd = m_in.substr(s1 + 1, s2 - s1 - 1);
          *data = m_in.substr(data_at, len);
          // Bytes beyond this frame stay in m_in for the next call.
          m_in.erase(0, data_at + len + 1);
          return true;
        }
      } else if (m_in.size() > 64) {
        *why = "the collector " + m_cfg.host + " does not speak RELP";
        return false;
      }
      if (!read_some(end, why)) return false;
    }
  }

  // Sends one command and waits for its answer, which must say 200.
  bool command(const std::string& name, const std::string& data, std::string* rsp, std::string* why) {
    // Numbers start at 1 and rise by one with each command of the session; the answer repeats the
    // number.
    const long txnr = ++m_txnr;
    std::string frame = std::to_string(txnr) + " " + name + " " + std::to_string(data.size());
    // The space belongs to the data: "5 close 0" is followed directly by the line feed.
    if (!data.empty()) frame += " " + data;
    frame += "\n";
    if (!write_all(frame, why)) return false;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms());
    for (;;) {
      long got = 0;
      std::string cmd, answer;
      if (!read_frame(&got, &cmd, &answer, end, why)) return false;
      // Looked for before the number is compared, since the collector sends it on its own account
      // and not as an answer to a command.
      if (cmd == "serverclose") {
        *why = "the collector " + m_cfg.host + " ended the session";
        return false;
      }
      // Frames that do not answer this command are skipped, but they do not extend the deadline.
      if (cmd != "rsp" || got != txnr) continue;
      // "close" is answered without a status.
      if (name != "close" && answer.compare(0, 3, "200") != 0) {
        *why = "the collector " + m_cfg.host + " refused " + (name == "syslog" ? "a message" : "the " + name) + ": " +
               one_line(answer.substr(0, 200));
        return false;
      }
      if (rsp) *rsp = answer;
      return true;
    }
  }

  // A reference: the configuration must outlive the session. The sink's own copy does, as the
  // session is local to deliver.
  const RelpConfig& m_cfg;
  std::uint32_t m_mark;
  int m_fd = -1;
  gnutls_certificate_credentials_t m_cred = nullptr;
  gnutls_session_t m_tls = nullptr;
  long m_txnr = 0;
  // Bytes received and not yet taken as a frame.
  std::string m_in;
};

class RelpSink : public ReportSink {
 public:
  RelpSink(RelpConfig cfg, std::uint32_t mark) : m_cfg(std::move(cfg)), m_mark(mark) {
    // check_peer accepts only names in this list, so an empty one would refuse every collector.
    if (m_cfg.tls && m_cfg.permitted_peers.empty()) m_cfg.permitted_peers.push_back(m_cfg.host);
  }
  std::string name() const override { return "relp"; }
  unsigned batch_limit() const override { return 32; }

  // A session per batch: the collector's answer to the closing "close" comes after its
  // answers to every message before it, so a clean close acknowledges the whole batch.
  size_t deliver(const std::vector<OutboxEntry>& batch, std::string* why) override {
    // Files others could have changed are not used: the batch waits in the outbox.
    if (const std::string fault = relp_tls_fault(m_cfg); !fault.empty()) {
      if (why) *why = "RELP TLS file refused: " + fault;
      return 0;
    }
    std::string err;
    RelpSession s(m_cfg, m_mark);
    bool ok = s.open(&err);
    const std::string host = full_host_name();
    for (size_t i = 0; ok && i < batch.size(); ++i) {
      // An entry can give several messages, or none; one without texts sends nothing and still
      // counts as delivered with its batch.
      for (EventText t : describe(batch[i])) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // Worked out for each message at the moment it is sent, while the message's own time stamp
        // stays the time the entry was received.
        t.fields.push_back(
            {"WAIT_S", wait_seconds(batch[i].received_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now).count())});
        const std::string msg = syslog_message_within(std::move(t), batch[i].kind, m_cfg.facility, host, ::getpid(),
                                                      batch[i].received_ms, static_cast<size_t>(m_cfg.max_message_bytes));
        if (!s.send(msg, &err)) {
          ok = false;
          break;
        }
      }
    }
    if (ok && !s.close(&err)) ok = false;
    if (!ok && why) *why = err;
    // All or nothing: a failure gives 0 even when earlier messages were answered with 200, so
    // those may reach the collector again.
    return ok ? batch.size() : 0;
  }

 private:
  RelpConfig m_cfg;
  std::uint32_t m_mark;
};

// Owns a certificate parsed from DER; crt is null when the bytes cannot be parsed, and users must
// test it.
struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  explicit Crt(const std::string& der) {
    const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                           static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_init(&crt) < 0) crt = nullptr;
    if (crt && gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0) {
      gnutls_x509_crt_deinit(crt);
      crt = nullptr;
    }
  }
  ~Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

// Changes ASCII letters only, whatever the locale, which is how DNS names compare.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

// Gives the names with the prefixes "DNS:", "IP:" and "CN:", the common name last. Callers tell
// the kinds apart by these prefixes. A certificate that cannot be parsed gives an empty list.
std::vector<std::string> certificate_names(const std::string& der) {
  std::vector<std::string> out;
  Crt c(der);
  if (!c.crt) return out;
  // At most 64 alternative names are read. Other kinds, and names that do not fit the buffer, are
  // passed over without ending the loop.
  for (unsigned i = 0; i < 64; ++i) {
    char buf[512];
    size_t size = sizeof buf;
    unsigned critical = 0;
    const int type = gnutls_x509_crt_get_subject_alt_name(c.crt, i, buf, &size, &critical);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) {
      out.push_back("DNS:" + std::string(buf, size));
    } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
      char text[INET6_ADDRSTRLEN];
      if (::inet_ntop(size == 4 ? AF_INET : AF_INET6, buf, text, sizeof text)) out.push_back(std::string("IP:") + text);
    }
  }
  char cn[256];
  size_t size = sizeof cn;
  if (gnutls_x509_crt_get_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size) == 0)
    out.push_back("CN:" + std::string(cn, size));
  return out;
}

bool certificate_names_peer(const std::string& der, const std::string& peer) {
  if (peer.rfind("*.", 0) == 0) {
    const std::string domain = lower(peer.substr(1));  // ".lab"
    for (const std::string& n : certificate_names(der)) {
      if (n.rfind("DNS:", 0) != 0) continue;
      const std::string name = lower(n.substr(4));
      // "*.lab" stands for exactly one label: "log.lab" matches, "a.log.lab" does not because a
      // dot is left in front, and ".lab" has nothing in front.
      if (name.size() > domain.size() && name.ends_with(domain) &&
          name.substr(0, name.size() - domain.size()).find('.') == std::string::npos)
        return true;
    }
    return false;
  }
  Crt c(der);
  // An address is matched against the IP names only; a name against the DNS names, or the
  // common name where the certificate has none.
  return c.crt && gnutls_x509_crt_check_hostname2(c.crt, peer.c_str(), 0) != 0;
}

std::string syslog_message(const EventText& t, const std::string& kind, int facility, const std::string& host,
                           int pid, std::int64_t time_ms) {
  // A priority outside 0 to 7 would spill into the facility, as both share one number: facility 16
  // with severity 4 is 16 * 8 + 4 = 132.
  const int severity = t.priority < 0 ? 0 : t.priority > 7 ? 7 : t.priority;
  const std::time_t secs = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(time_ms % 1000));
  std::string out = "<" + std::to_string(facility * 8 + severity) + ">1 " + stamp + " " + header_field(host, 255) +
                    " corvane-agent " + std::to_string(pid) + " " + header_field(kind, 32) + " [" + kSyslogSdId;
  if (!t.message_id.empty()) out += " message_id=\"" + t.message_id + "\"";
  // The names and values are cleaned or escaped here, so callers pass them raw. EVIDENCE is left
  // out of the structured data.
  for (const auto& [k, v] : t.fields)
    if (k != "EVIDENCE") out += " " + sd_name(k) + "=\"" + sd_value(v) + "\"";
  out += "] " + t.message;
  return out;
}

std::string syslog_message_within(EventText t, const std::string& kind, int facility, const std::string& host,
                                  int pid, std::int64_t time_ms, size_t max_bytes) {
  std::string msg = syslog_message(t, kind, facility, host, pid, time_ms);
  // The evidence first: it is what grows with the machine (one line per link).
  if (msg.size() > max_bytes && t.cut_size > 0 && t.cut_at + t.cut_size <= t.message.size()) {
    // Only the part of the message marked by cut_at and cut_size is shortened; the range is
    // checked against the message first.
    const std::string shorter = cut(t.message.substr(t.cut_at, t.cut_size), msg.size() - max_bytes);
    t.message.replace(t.cut_at, t.cut_size, shorter);
    t.cut_size = shorter.size();
    msg = syslog_message(t, kind, facility, host, pid, time_ms);
  }
  // Then the values but the ids and the text before its id: the longest are cut down to one
  // length, as long as it can be, so that each keeps its start.
  constexpr size_t kLeast = 32;  // no part is cut shorter than this
  // One round may not be enough: the marker ends in ']', which gains a backslash inside a field
  // value. The rounds are bounded, and a message that cannot be brought under max_bytes is
  // returned at the length it has reached.
  for (int round = 0; msg.size() > max_bytes && round < 8; ++round) {
    const size_t over = msg.size() - max_bytes;
    // The text from the last " [report " on is put back unchanged after the cut, so the id stays
    // whole.
    const size_t tail = t.message.rfind(" [report ");
    std::string head = t.message.substr(0, tail == std::string::npos ? t.message.size() : tail);
    std::vector<std::string*> parts = {&head};
    for (auto& [k, v] : t.fields)
      if (k != "KIND" && k != "REPORT_ID" && k != "EVIDENCE") parts.push_back(&v);
    std::stable_sort(parts.begin(), parts.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
    // The length: the top k parts cut to it lose at least what is over.
    size_t level = kLeast, top = 0, k = 0;
    // Takes in parts from the longest down until cutting them to one length frees enough. With
    // sizes 200, 150 and 40 and 100 bytes over, one part is not enough (200 < 100 + 150), two are
    // (350 >= 100 + 2 * 40), and the length is (350 - 100) / 2 = 125: 75 and 25 bytes go. If no
    // number of parts is enough, the length stays at kLeast.
    for (; k < parts.size() && parts[k]->size() > kLeast; ++k) {
      top += parts[k]->size();
      const size_t next = k + 1 < parts.size() ? parts[k + 1]->size() : 0;
      if (top >= over + (k + 1) * std::max(next, kLeast)) {
        level = (top - over) / (k + 1);
        ++k;
        break;
      }
    }
    if (k == 0) break;  // only the ids and short values are left
    // The pointers lead into head and t.fields, so the field values change in place, while head
    // has to be joined to the message again below.
    for (size_t i = 0; i < k; ++i)
      if (parts[i]->size() > level) *parts[i] = cut(*parts[i], parts[i]->size() - level);
    t.message = head + (tail == std::string::npos ? "" : t.message.substr(tail));
    msg = syslog_message(t, kind, facility, host, pid, time_ms);
  }
  return msg;
}

std::unique_ptr<ReportSink> make_relp_sink(const RelpConfig& cfg, std::uint32_t mark) {
  return std::make_unique<RelpSink>(cfg, mark);
}

}  // namespace corvane
