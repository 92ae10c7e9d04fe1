// The management client against a scripted server on loopback: what it concludes from each
// kind of answer, legal and broken, what its requests look like, and that the configuration
// check and the client agree on which server addresses can be used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/server/client.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The server's side of one connection, as a row's script drives it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // False once the client is gone.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // Each byte on its own.
  void trickle(const std::string& bytes, int ms) {
    for (char c : bytes) {
      if (!send(std::string(1, c))) return;
      pause(ms);
    }
  }
  // Keeps the connection open until the client closes it (at most 5 s).
  void hold() {
    pollfd q{fd_, POLLIN, 0};
    char buf[512];
    while (::poll(&q, 1, 5000) == 1 && ::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }
  // Ends the connection with a reset rather than an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  int fd_;
};

using Script = std::function<void(Peer&)>;

// Accepts one connection, takes the request (head and Content-Length body), runs the script
// and closes.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // A server that sends the same bytes and then closes (or holds the connection open).
  ScriptedServer(std::string reply, bool hold)
      : ScriptedServer([reply, hold](Peer& p) {
          p.send(reply);
          if (hold) p.hold();
        }) {}
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }
  int port() const { return port_; }
  // The request as received; valid once the client call returned.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval five{5, 0};  // a script that sends without end stops when the client stops reading
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
    char buf[4096];
    for (;;) {
      std::size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t want = 0, at = request_.find("Content-Length: ");
        if (at != std::string::npos) want = std::stoul(request_.substr(at + 16));
        if (request_.size() >= end + 4 + want) break;
      }
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    Peer peer(c);
    script_(peer);
    ::close(c);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// The client as the tests use it: short time, no proxy whatever the environment says.
corvane::MgmtClient client(const std::string& url, long timeout_ms) {
  return corvane::MgmtClient(url, timeout_ms, corvane::MgmtOptions{std::string(), 0});
}

bool printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

constexpr long kTime = 500;  // each row's deadline: the slow rows end there

struct Row {
  const char* name;
  bool report;  // POST a report, else the online check
  Script script;
  bool ok;          // online, or the report delivered (it leaves the queue)
  const char* why;  // a part of the reason when not
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nonline\n";

Script sends(std::string bytes) {
  return [bytes](Peer& p) { p.send(bytes); };
}
// Sends and keeps the connection: only a complete answer ends the request in time.
Script sends_and_holds(std::string bytes) {
  return [bytes](Peer& p) {
    p.send(bytes);
    p.hold();
  };
}

const Row kRows[] = {
    {"plain_200", false, sends_and_holds(kOk), true, ""},
    {"interim_100_then_200", false, sends_and_holds("HTTP/1.1 100 Continue\r\n\r\n" + kOk), true, ""},
    {"early_hints_103_then_200", false,
     sends_and_holds("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + kOk), true, ""},
    {"report_100_then_201", true,
     sends_and_holds("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"), true, ""},
    {"chunked_with_extensions_and_trailer", false,
     sends_and_holds("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4;name=value\r\nonli\r\n3;a;b=\"c\"\r\nne\n\r\n0\r\nX-Checksum: 1\r\n\r\n"),
     true, ""},
    // The reason comes from the decoded body: no chunk sizes or extensions in the log.
    {"chunked_refusal_gives_the_decoded_reason", true,
     sends_and_holds("HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4;x=1\r\nnot \r\ne\r\ntaking reports\r\n0\r\n\r\n"),
     false, "HTTP 503: not taking reports"},
    {"close_delimited", true,
     sends("HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n{\"stored\": 1}\n"), true, ""},
    {"close_delimited_refusal_gives_the_whole_reason", false,
     sends("HTTP/1.1 503 Service Unavailable\r\n\r\n{\"detail\": \"" + std::string(3000, 'd') +
           "\", \"error\": \"not taking reports\"}"),
     false, "HTTP 503: not taking reports"},
    {"mixed_case_header_names", false,
     sends_and_holds("HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: 2\r\ncontent-TYPE: text/plain\r\n\r\nok"), true, ""},
    {"one_byte_at_a_time", false,
     [](Peer& p) {
       p.trickle(kOk, 1);
       p.hold();
     },
     true, ""},
    {"bare_lf_lines", false, sends_and_holds("HTTP/1.1 200 OK\nContent-Length: 2\n\nok"), true, ""},
    {"head_of_14_KiB", false,
     sends_and_holds("HTTP/1.1 200 OK\r\n" + std::string("X-Pad: ") + std::string(14 * 1024, 'p') +
                     "\r\nContent-Length: 2\r\n\r\nok"),
     true, ""},
    // The answer is whole; what follows it answers nothing (and the connection is not reused).
    {"extra_bytes_after_the_body", false, sends_and_holds(kOk + "HTTP/1.1 500 Oops\r\n\r\n"), true, ""},
    {"status_line_without_crlf_then_close", false, sends("HTTP/1.1 200 OK"), false, ""},
    {"head_cut_midway", true, sends("HTTP/1.1 201 Created\r\nContent-Le"), false,
     "the answer ended before its head did"},
    {"short_body", true, sends("HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\nabc"), false,
     "the answer ended before its body did"},
    {"two_different_content_lengths", true,
     sends("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk"), false,
     "two different Content-Lengths"},
    {"negative_content_length", false, sends("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok"), false,
     "no valid HTTP answer"},
    {"chunked_and_content_length_with_a_bad_chunk", true,
     sends("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n"),
     false, "chunked"},
    {"only_a_100_then_close", true, sends("HTTP/1.1 100 Continue\r\n\r\n"), false, ""},
    {"endless_headers", false,
     [](Peer& p) {
       if (!p.send("HTTP/1.1 200 OK\r\n")) return;
       for (int i = 0; i < 100000 && p.send("X-More: " + std::string(100, 'h') + "\r\n"); ++i) {
       }
     },
     false, "the answer's head is over 64 KiB"},
    {"endless_body", true,
     [](Peer& p) {
       if (!p.send("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
       for (int i = 0; i < 100000 && p.send("1000\r\n" + std::string(4096, 'b') + "\r\n"); ++i) {
       }
     },
     false, "the answer's body is over 1 MiB"},
    {"body_trickling_past_the_deadline", true,
     [](Peer& p) {
       if (!p.send("HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n")) return;
       p.trickle(std::string(100, 't'), 50);
     },
     false, "no complete answer within 500 ms"},
    {"control_bytes_in_the_reason", false,
     sends("HTTP/1.1 200 O\x01K\x1b[2J\r\nContent-Length: 2\r\n\r\nok"), false, "not an HTTP/1.x status line"},
    {"lower_case_http", false, sends("http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), false, ""},
    {"reset_after_the_head", true,
     [](Peer& p) {
       p.send("HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n");
       p.pause(50);
       p.reset();
     },
     false, ""},
    {"not_found", false, sends("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), false, "HTTP 404"},
    {"a_204_is_no_online_answer", false, sends("HTTP/1.1 204 No Content\r\n\r\n"), false, "HTTP 204"},
    {"a_204_acknowledges_a_report", true, sends("HTTP/1.1 204 No Content\r\n\r\n"), true, ""},
    {"four_digit_status", false, sends("HTTP/1.1 2000 OK\r\n\r\n"), false, "no valid HTTP answer"},
    {"not_http", false, sends("SSH-2.0-OpenSSH_9.2\r\n"), false, ""},
    {"closed_without_answer", true, sends(""), false, "closed without an answer"},
    {"silent_and_kept_open", false, sends_and_holds(""), false, "no complete answer within 500 ms"},
};

class MgmtAnswerRow : public ::testing::TestWithParam<Row> {};

TEST_P(MgmtAnswerRow, Concludes) {
  const Row& r = GetParam();
  ScriptedServer server(r.script);
  ASSERT_NE(server.port(), 0);
  std::string why;
  const auto t0 = Clock::now();
  bool ok;
  {
    // Gone before the server is asked for the request: it closes the kept connection.
    const corvane::MgmtClient c = client(server.url(), kTime);
    ok = r.report ? c.post_report("{\"pid\":\"P-1\"}", &why) : c.online(&why);
  }
  // Bounded by the request's time, whatever the server does.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kTime + 1000));
  EXPECT_EQ(ok, r.ok) << why;
  if (!r.ok) {
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why.find(r.why), std::string::npos) << why;
    EXPECT_TRUE(printable(why)) << why;
  }
  const std::string req = server.request();
  EXPECT_EQ(req.rfind(r.report ? "POST /reports HTTP/1.1\r\n" : "GET /online HTTP/1.1\r\n", 0), 0u) << req;
}

INSTANTIATE_TEST_SUITE_P(Answers, MgmtAnswerRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST(MgmtClientTest, ReportIsPostedWhole) {
  const std::string json = "{\"pid\":\"P-1\",\"evidence\":\"a\\\"b\\n\\u00e9\"}" + std::string(3000, ' ');
  ScriptedServer server("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false);
  EXPECT_TRUE(client(server.url("/agent/"), 1000).post_report(json));
  const std::string req = server.request();
  EXPECT_EQ(req.rfind("POST /agent/reports HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(json.size()) + "\r\n"), std::string::npos);
  // The body goes at once, not after a wait for an interim answer.
  EXPECT_EQ(req.find("Expect:"), std::string::npos) << req;
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), json);
}

// Two requests one after the other go over one connection; calls from several threads take
// turns on it.
TEST(MgmtClientTest, RequestsShareOneConnection) {
  int port = 0;
  int lfd = corvane_test::loopback_socket(true, port);
  std::thread server([lfd] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[4096];
    int answered = 0;
    while (answered < 6) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = got.find("\r\n\r\n")) != std::string::npos; ++answered) {
        got.erase(0, end + 4);
        (void)!::send(c, kOk.data(), kOk.size(), MSG_NOSIGNAL);
      }
    }
    ::close(c);
  });
  const corvane::MgmtClient c = client("http://127.0.0.1:" + std::to_string(port), 2000);
  std::vector<std::thread> callers;
  int up = 0;
  std::mutex mu;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        std::string why;
        const bool ok = c.online(&why);
        std::lock_guard<std::mutex> lk(mu);
        up += ok;
        EXPECT_TRUE(ok) << why;
      }
    });
  for (auto& t : callers) t.join();
  server.join();
  ::close(lfd);
  EXPECT_EQ(up, 6) << "a request opened a connection of its own, which nobody accepted";
}

// A name is looked up; of its addresses the one that answers is used (localhost may give
// ::1 first, where nobody listens).
TEST(MgmtClientTest, NameIsResolved) {
  ScriptedServer server(kOk, false);
  std::string why;
  EXPECT_TRUE(client("http://localhost:" + std::to_string(server.port()), 2000).online(&why)) << why;
}

// Each address either passes the configuration check and is used by the client as read,
// or is refused by both with the same reason.
struct Address {
  const char* text;  // {port} stands for the scripted server's
  const char* path;  // the request line's path when the address is taken
  const char* why;   // a part of the reason when it is refused
};

const Address kAddresses[] = {
    {"http://127.0.0.1:{port}", "/online", nullptr},
    {"http://127.0.0.1:{port}/", "/online", nullptr},
    {"HTTP://127.0.0.1:{port}/agent//", "/agent/online", nullptr},
    {"http://127.0.0.1:{port}/b\xc3\xa4r/\"x\"/%41%zz", "/b%C3%A4r/%22x%22/%41%25zz/online", nullptr},
    {"ftp://127.0.0.1:{port}", nullptr, "must start with http:// or https://"},
    {"127.0.0.1:{port}", nullptr, "has no https:// or http:// in front: write \"https://127.0.0.1:"},
    {"mgmt.example/agent", nullptr, "write \"https://mgmt.example/agent\""},
    {"http://", nullptr, "No host part"},
    {"http://:{port}", nullptr, "No host part"},
    {"http://user@127.0.0.1:{port}", nullptr, "user name or password"},
    {"http://user:secret@127.0.0.1:{port}", nullptr, "user name or password"},
    {"http://127.0.0.1:0", nullptr, "port 0"},
    {"http://127.0.0.1:65536", nullptr, "Port number"},
    {"http://127.0.0.1:8x", nullptr, "Port number"},
    {"http://[::1", nullptr, "Bad IPv6 address"},
    {"http://::1]:80", nullptr, "Port number"},
    {"http://127.0.0.1:{port}/?q=1", nullptr, "query or fragment"},
    {"http://127.0.0.1:{port}/?", nullptr, "query or fragment"},
    {"http://127.0.0.1:{port}/#top", nullptr, "query or fragment"},
    {"http://a b", nullptr, "Bad hostname"},
    {"http://%2541.example:{port}", nullptr, "'%' in its host name"},
    {"http://%types%%%41e9/x", nullptr, "'%' in its host name"},
    // Forms libcurl takes but reads differently the next time, or guesses at.
    {"http:/%31/\xe0\xa8\x8e" "9//", nullptr, "1 slash after \"http:\""},
    {"http:/127.0.0.1:{port}/agent", nullptr, "1 slash after \"http:\""},
    {"https:///127.0.0.1:{port}/agent", nullptr, "3 slashes after \"https:\""},
    {"http:///agent", nullptr, "3 slashes after \"http:\""},
    {"http:/", nullptr, "No host part"},
    {"http://%31:{port}/x", nullptr, "'%' in its host name"},
    {"http://127.0.0.%31:{port}/x", nullptr, "'%' in its host name"},
    {"http://[::1%25lo]:{port}/x", nullptr, "'%' in its host name"},
    {"http://127.0.0.1:{port}/\xe0\xa8\x8e" "9//", "/%E0%A8%8E9/online", nullptr},
    {"http://127.1:{port}/%e0%zz/", "/%e0%25zz/online", nullptr},
    {"http://127.0.0.1:{port}/a\r\nX-Injected: 1", nullptr, "Bad path"},
};

std::string toml_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    char buf[8];
    if (c < 0x20 || c == '"' || c == '\\') {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

TEST(MgmtClientTest, CheckAndClientAgreeOnServerAddresses) {
  for (const Address& a : kAddresses) {
    ScriptedServer server(kOk, false);
    std::string text = a.text;
    if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(server.port()));
    SCOPED_TRACE(text);
    corvane::AgentConfig cfg;
    corvane::ConfigError err;
    const bool taken = corvane::read_config_text("\n[server]\nurl = " + toml_string(text) + "\n", "a.toml", cfg, err);
    std::string why;
    const bool up = client(text, 1000).online(&why);
    if (a.path) {
      EXPECT_TRUE(taken) << err.text();
      EXPECT_TRUE(up) << why;
      EXPECT_EQ(server.request().rfind("GET " + std::string(a.path) + " HTTP/1.1\r\n", 0), 0u) << server.request();
      // The configuration keeps the address as the client reads it, and reads it back as itself.
      EXPECT_TRUE(client(cfg.server_url, 1000).base_url() == cfg.server_url);
      corvane::AgentConfig again;
      ASSERT_TRUE(corvane::read_config_text("[server]\nurl = " + toml_string(cfg.server_url) + "\n", "b.toml",
                                            again, err))
          << err.text();
      EXPECT_EQ(again.server_url, cfg.server_url);
    } else {
      EXPECT_FALSE(taken);
      EXPECT_EQ(err.line, 3);
      EXPECT_NE(err.reason.find(a.why), std::string::npos) << err.reason;
      EXPECT_FALSE(up);
      EXPECT_NE(why.find(a.why), std::string::npos) << why;
      EXPECT_TRUE(printable(why)) << why;
    }
  }
}

TEST(MgmtClientTest, ProxyAddressesAreChecked) {
  struct {
    const char* text;
    const char* why;  // nullptr: taken
  } cases[] = {
      {"http://proxy.example:3128", nullptr},
      {"", nullptr},  // none, whatever the environment says
      {"http://proxy.example", "needs its port"},
      {"https://proxy.example:3128", "must start with http://"},
      {"http://user:pw@proxy.example:3128", "user name or password"},
      {"http://proxy.example:3128/path", "may not hold a path"},
      {"proxy.example:3128", "has no http:// in front: write \"http://proxy.example:3128\""},
      {"http:/proxy.example:3128", "1 slash after"},
      {"http:///proxy.example:3128", "3 slashes after"},
      {"http://%31:3128", "'%' in its host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    corvane::AgentConfig cfg;
    corvane::ConfigError err;
    const bool taken = corvane::read_config_text("[server]\nurl = \"http://127.0.0.1:1\"\nproxy = " +
                                                     toml_string(c.text) + "\n",
                                                 "a.toml", cfg, err);
    EXPECT_EQ(taken, c.why == nullptr) << err.text();
    if (c.why) {
      EXPECT_EQ(err.line, 3);
      EXPECT_NE(err.reason.find(std::string("server.proxy ")), std::string::npos) << err.reason;
      EXPECT_NE(err.reason.find(c.why), std::string::npos) << err.reason;
    } else {
      ASSERT_TRUE(cfg.server_proxy.has_value());
      EXPECT_EQ(*cfg.server_proxy, c.text);
    }
  }
  corvane::AgentConfig cfg;
  corvane::ConfigError err;
  ASSERT_TRUE(corvane::read_config_text("[server]\nurl = \"http://127.0.0.1:1\"\n", "a.toml", cfg, err));
  EXPECT_FALSE(cfg.server_proxy.has_value()) << "no key: the environment decides";
}

// An https server goes through the TLS stack: a plain server behind it is no answer.
TEST(MgmtClientTest, HttpsToAPlainServerFails) {
  ScriptedServer server(kOk, false);
  std::string why;
  EXPECT_FALSE(client("https://127.0.0.1:" + std::to_string(server.port()), 400).online(&why));
  EXPECT_FALSE(why.empty());
}

// A server whose certificate no authority vouches for is not the management server.
TEST(MgmtClientTest, HttpsServerMustHaveATrustedCertificate) {
  char dir[] = "/tmp/corvane-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  auto made = corvane_test::run_program(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  if (made.exit_code != 0) {
    std::remove(cert.c_str());
    std::remove(key.c_str());
    ::rmdir(dir);
    GTEST_SKIP() << "openssl cannot make a test certificate";
  }
  const std::string script =
      "import http.server, ssl, sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()\n"
      "    def log_message(self, *a): pass\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
      "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
      "print(s.server_address[1], flush=True)\n"
      "s.serve_forever()\n";
  corvane_test::Child server;
  ASSERT_TRUE(server.start({"/usr/bin/python3", "-c", script, cert, key}));
  const std::string port = server.first_line(10000);
  ASSERT_FALSE(port.empty());
  std::string why;
  EXPECT_FALSE(client("https://127.0.0.1:" + port, 3000).online(&why));
  EXPECT_NE(why.find("certificate"), std::string::npos) << why;
  server.stop();
  std::remove(cert.c_str());
  std::remove(key.c_str());
  ::rmdir(dir);
}

}  // namespace
