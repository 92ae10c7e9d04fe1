// The management client against a scripted server on loopback: what counts as an answer,
// what the requests look like, and addresses it refuses without connecting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "runtime/agenthost/mgmt_client.h"
#include "tests/unit/agent/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts one connection, takes the request (headers and a Content-Length body), sends the
// reply and then closes, or keeps the connection open until the client closes it.
class ScriptedServer {
 public:
  // Binding with port 0 lets the kernel choose a free port, which getsockname reads back, so tests
  // running side by side do not collide. Listening starts before the thread does, so a client may
  // connect as soon as the constructor returns. If a step fails, port_ stays 0 and no thread is
  // started.
  ScriptedServer(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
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
  // The shutdown wakes serve() if it still waits for a connection, as when the client refused to
  // connect; without it the join could take the full 5 s. The descriptor is closed only after the
  // join, so the thread never works on a number that was reused.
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
    // The thread appends to request_ without a lock, and the join is what makes reading it sound.
    // With hold_ set the join lasts until the client closes or 5 s pass. A second call finds
    // nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    for (;;) {
      // The whole text is searched again after each receive, since the blank line may arrive split
      // over two of them.
      std::size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t want = 0, at = request_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. A request without the header, such as a GET, wants 0 body bytes and is complete
        // at the blank line.
        if (at != std::string::npos) want = std::stoul(request_.substr(at + 16));
        if (request_.size() >= end + 4 + want) break;
      }
      pollfd q{c, POLLIN, 0};
      // A wait that runs out or a client that closes early ends the reading only: the reply is
      // still sent, and request_ keeps what came so far.
      if (::poll(&q, 1, 5000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (hold_) {
      pollfd q{c, POLLIN, 0};
      ::poll(&q, 1, 5000);  // until the client closes
    }
    ::close(c);
  }

  std::string reply_;
  bool hold_;
  int fd_ = -1;
  // 0 until the socket listens, which is how a test recognises a failed setup.
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(MgmtClientTest, OnlineOnlyForAStatus200Answer) {
  struct Case {
    const char* what;
    const char* reply;
    // Where this is true the client cannot take the end of the connection as the end of the
    // answer: it must go by Content-Length, or by its own time limit when nothing comes.
    bool hold;
    bool online;
    const char* why;  // part of the reason given when not online
  } cases[] = {
      {"200, closed", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true, ""},
      {"200, kept open", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, true, ""},
      {"HTTP/1.0 without reason", "HTTP/1.0 200\r\n\r\n", false, true, ""},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", false, false, "HTTP 404"},
      {"refused, its reason announced and the connection kept open",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 19\r\n\r\nnot taking reports\n", true,
       false, "HTTP 503: not taking reports"},
      {"204 is no online answer", "HTTP/1.1 204 No Content\r\n\r\n", false, false, "HTTP 204"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, false, "no HTTP answer"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, false, "no HTTP answer"},
      {"closed without answer", "", false, false, "no HTTP answer"},
      {"silent, kept open", "", true, false, "no answer within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, as one serves a single connection.
    ScriptedServer server(c.reply, c.hold);
    ASSERT_NE(server.port(), 0);
    std::string why;
    const auto t0 = Clock::now();
    EXPECT_EQ(corvane::MgmtClient(server.url(), 300).online(&why), c.online);
    // Bounded by the request's time, also for a server that never closes.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
    // An empty c.why is found in any text, so the online cases pass here whatever the reason
    // holds.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // rfind with position 0 matches at the very start only, which makes it a prefix test.
    EXPECT_EQ(server.request().rfind("GET /online HTTP/1.1\r\n", 0), 0u) << server.request();
  }
}

TEST(MgmtClientTest, ReportIsPostedWhole) {
  // The escapes are doubled, so the body holds a backslash and a letter rather than a real line
  // break, and é as six ASCII characters. It must arrive byte for byte, not decoded or escaped
  // again.
  const std::string json = "{\"pid\":\"P-1\",\"evidence\":\"a\\\"b\\n\\u00e9\"}";
  // A report counts as taken with 201 and with 204, though online() accepts 200 alone.
  for (const char* reply : {"HTTP/1.1 201 Created\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"}) {
    SCOPED_TRACE(reply);
    ScriptedServer server(reply, false);
    // The prefix ends in a slash, and the path expected below has just one before "reports".
    EXPECT_TRUE(corvane::MgmtClient(server.url("/agent/"), 1000).post_report(json));
    const std::string req = server.request();
    EXPECT_EQ(req.rfind("POST /agent/reports HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(json.size()) + "\r\n"),
              std::string::npos);
    // From the blank line to the end of the request, so surplus bytes after the body would fail
    // too.
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), json);
  }
  ScriptedServer refusing("HTTP/1.1 503 Service Unavailable\r\n\r\n", false);
  std::string why;
  EXPECT_FALSE(corvane::MgmtClient(refusing.url(), 1000).post_report(json, &why));
  // Compared whole: a refusal without a body adds nothing after the status.
  EXPECT_EQ(why, "HTTP 503");
}

// A name is looked up; of its addresses the one that answers is used (localhost may give
// ::1 first, where nobody listens).
TEST(MgmtClientTest, NameIsResolved) {
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n", false);
  std::string why;
  EXPECT_TRUE(corvane::MgmtClient("http://localhost:" + std::to_string(server.port()), 2000)
                  .online(&why))
      << why;
}

TEST(MgmtClientTest, MalformedAddressesAreRefusedWithAReason) {
  // Port 65536 is one past the largest, and the line break in the last address would otherwise add
  // a header to the request.
  for (const char* url : {"ftp://127.0.0.1:80", "http://", "http://:80", "http://user@127.0.0.1:80",
                          "http://127.0.0.1:0", "http://127.0.0.1:65536", "http://127.0.0.1:8x",
                          "http://[::1", "http://127.0.0.1:80/?q=1", "127.0.0.1:80",
                          "http://127.0.0.1:80/a\r\nX-Injected: 1"}) {
    SCOPED_TRACE(url);
    std::string why;
    EXPECT_FALSE(corvane::MgmtClient(url, 300).online(&why));
    EXPECT_FALSE(why.empty());
  }
}

// An https server goes through the TLS stack: a plain server behind it is no answer.
TEST(MgmtClientTest, HttpsToAPlainServerFails) {
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n", false);
  std::string why;
  // The TLS greeting normally holds no blank line, so serve() goes on reading and the plain reply
  // is not sent while the client waits; its 400 ms bound the test.
  EXPECT_FALSE(corvane::MgmtClient("https://127.0.0.1:" + std::to_string(server.port()), 400)
                   .online(&why));
  EXPECT_FALSE(why.empty());
}

// A server whose certificate no authority vouches for is not the management server.
TEST(MgmtClientTest, HttpsServerMustHaveATrustedCertificate) {
  char dir[] = "/tmp/corvane-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  // The certificate names the very address the client uses, so a name mismatch cannot be what
  // fails; only the missing authority is left.
  auto made = corvane_test::run_program(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  if (made.exit_code != 0) {
    std::remove(cert.c_str());
    std::remove(key.c_str());
    ::rmdir(dir);
    GTEST_SKIP() << "openssl cannot make a test certificate";
  }
  // It answers each GET with 200, so the client would report online if it accepted the
  // certificate. The port is printed, and flushed, once the socket listens.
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
  EXPECT_FALSE(corvane::MgmtClient("https://127.0.0.1:" + port, 3000).online(&why));
  // Tells a rejected certificate from a timeout or a failed connection, which would also return
  // false.
  EXPECT_NE(why.find("certificate"), std::string::npos) << why;
  server.stop();
  std::remove(cert.c_str());
  std::remove(key.c_str());
  ::rmdir(dir);
}

}  // namespace
