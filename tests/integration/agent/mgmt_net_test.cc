// The management client on a real network, inside test namespaces: through a web proxy
// (tinyproxy) from the configuration and from the environment, every address of a name
// within one deadline, and through the IP drop with the probe mark.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/server/client.h"
#include "runtime/os/linux/os_linux.h"
#include "tests/integration/agent/netns_fixture.h"
#include "tests/integration/agent/user_sockets.h"

namespace {

using corvane_test::in_test_netns;
using corvane_test::ip;
using corvane_test::ip_tool;
using corvane_test::run_program;
using Clock = std::chrono::steady_clock;

const std::string kReport = "{\"records\": [{\"pid\": \"P-1\"}]}";

// A folder of the test's own, removed with what it holds.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/corvane-mgmt-XXXXXX";
    path = ::mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!path.empty()) run_program({"/bin/rm", "-rf", path});
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
    return path + "/" + name;
  }
};

// The test thread in a mount namespace of its own, with files of its choosing over some of
// the machine's (/etc/hosts, the certificate folder); threads it starts (libcurl's name
// lookup) see the same. Back in the machine's mount namespace when it goes.
class OwnFiles {
 public:
  OwnFiles() {
    m_home = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    m_ok = m_home >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  ~OwnFiles() {
    if (m_home >= 0) {
      ::setns(m_home, CLONE_NEWNS);
      ::close(m_home);
    }
  }
  bool over(const std::string& file, const std::string& target) {
    return m_ok && ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  bool ok() const { return m_ok; }

 private:
  int m_home = -1;
  bool m_ok = false;
};

// The stand-in management server in namespace ns, on the given address; https when a
// certificate is given. Its "HOST:PORT".
std::string start_server(corvane_test::Child& c, const std::string& ns, const std::string& addr,
                         const std::string& cert = "", const std::string& key = "") {
  std::vector<std::string> argv = {ip_tool(), "netns", "exec", ns, "/usr/bin/python3", CORVANE_MGMT_SERVER,
                                   "--bind", addr, "--port", "0"};
  if (!cert.empty()) argv.insert(argv.end(), {"--tls-cert", cert, "--tls-key", key});
  if (!c.start(argv)) return "";
  const std::string line = c.first_line(10000);
  return line.rfind("listening on ", 0) == 0 ? line.substr(13) : "";
}

class MgmtProxy : public corvane_test::NetnsPair {
 protected:
  void SetUp() override {
    NetnsPair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "needs tinyproxy (scripts/setup installs it)";
    ASSERT_FALSE(m_dir.path.empty());
  }
  void TearDown() override {
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(v);
    NetnsPair::TearDown();
  }

  // tinyproxy in B on its veth address: the office's proxy, the only way to the server.
  bool start_proxy() {
    const std::string conf = m_dir.write("tinyproxy.conf",
                                         "User nobody\nGroup nogroup\nPort 8888\nListen " + std::string(kAddrB) +
                                             "\nTimeout 5\nMaxClients 8\nLogLevel Critical\nAllow 198.18.77.0/24\n");
    return m_proxy.start({ip_tool(), "netns", "exec", m_b, kTinyproxy, "-d", "-c", conf});
  }
  // Until the proxy takes connections (it says nothing when it is ready).
  bool proxy_ready() {
    for (int i = 0; i < 50; ++i) {
      if (run_program({"/usr/bin/python3", "-c",
                       "import socket,sys; socket.create_connection((sys.argv[1], 8888), 0.2)", kAddrB})
              .exit_code == 0)
        return true;
      ::usleep(100000);
    }
    return false;
  }

  static constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
  TempDir m_dir;
  corvane_test::Child m_proxy;
};

corvane::AgentConfig config(const std::string& url, const std::string& extra) {
  corvane::AgentConfig cfg;
  corvane::ConfigError err;
  EXPECT_TRUE(corvane::read_config_text("[server]\nurl = \"" + url + "\"\ntimeout_ms = 2000\n" + extra, "t.toml",
                                        cfg, err))
      << err.text();
  return cfg;
}

// The servers listen on B's loopback: from A they are reached through the proxy or not at
// all. The https one has a certificate that A trusts (its certificates replaced for the test).
TEST_F(MgmtProxy, CheckAndDeliveryGoThroughTheProxyAndFailClearlyWithoutIt) {
  ASSERT_TRUE(in_test_netns());
  const std::string cert = m_dir.path + "/cert.pem", key = m_dir.path + "/key.pem";
  ASSERT_EQ(run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                         "-out", cert})
                .exit_code,
            0);
  // The client looks authorities up by hash in the system's folder: there, only this one.
  const auto hash = run_program({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", cert});
  ASSERT_EQ(hash.exit_code, 0);
  const std::string certs = m_dir.path + "/certs";
  ASSERT_EQ(::mkdir(certs.c_str(), 0755), 0);
  ASSERT_EQ(run_program({"/bin/cp", cert, certs + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0"}).exit_code, 0);
  OwnFiles files;
  ASSERT_TRUE(files.over(certs, "/etc/ssl/certs")) << "cannot replace the certificate folder";
  corvane_test::Child plain, tls;
  const std::string http_url = "http://" + start_server(plain, m_b, "127.0.0.1");
  const std::string https_url = "https://" + start_server(tls, m_b, "127.0.0.1", cert, key);
  ASSERT_NE(http_url, "http://");
  ASSERT_NE(https_url, "https://");
  ASSERT_TRUE(start_proxy());
  ASSERT_TRUE(proxy_ready());
  const std::string proxy = "proxy = \"http://" + std::string(kAddrB) + ":8888\"\n";

  for (const std::string& url : {http_url, https_url}) {
    SCOPED_TRACE(url);
    std::string why;
    // Directly, A's own loopback: nobody there.
    EXPECT_FALSE(corvane::MgmtClient(config(url, "proxy = \"\"\n")).online(&why));
    // The proxy from the configuration.
    const corvane::MgmtClient configured(config(url, proxy));
    EXPECT_TRUE(configured.online(&why)) << why;
    EXPECT_TRUE(configured.post_report(kReport, &why)) << why;
    // The proxy from the environment, and no_proxy that passes it by.
    const std::string env_proxy = "http://" + std::string(kAddrB) + ":8888";
    ::setenv(url.rfind("https", 0) == 0 ? "https_proxy" : "http_proxy", env_proxy.c_str(), 1);
    const corvane::MgmtClient from_env(config(url, ""));
    EXPECT_TRUE(from_env.online(&why)) << why;
    EXPECT_TRUE(from_env.post_report(kReport, &why)) << why;
    // Told which proxy it went through, without its address (which may hold a password).
    ::setenv("https_proxy", "http://nobody:secret@127.0.0.1:9", 1);
    ::setenv("http_proxy", "http://nobody:secret@127.0.0.1:9", 1);
    EXPECT_FALSE(from_env.online(&why));
    EXPECT_NE(why.find("(through the proxy of http"), std::string::npos) << why;
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
    ::setenv(url.rfind("https", 0) == 0 ? "https_proxy" : "http_proxy", env_proxy.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    EXPECT_FALSE(from_env.online(&why));
    ::unsetenv("no_proxy");
  }

  m_proxy.stop();
  for (const std::string& url : {http_url, https_url}) {
    SCOPED_TRACE(url);
    const corvane::MgmtClient configured(config(url, proxy));
    std::string why;
    EXPECT_FALSE(configured.online(&why));
    EXPECT_NE(why.find("cannot connect"), std::string::npos) << why;
    EXPECT_NE(why.find(std::string(kAddrB) + " port 8888"), std::string::npos) << why;
    EXPECT_NE(why.find("(through the proxy http://" + std::string(kAddrB) + ":8888)"), std::string::npos) << why;
    why.clear();
    EXPECT_FALSE(configured.post_report(kReport, &why)) << "a report counted delivered without a proxy";
    EXPECT_NE(why.find("cannot connect"), std::string::npos) << why;
  }
}

// A name with a dead address first and a live one second: the first gets part of the
// deadline, not all of it. Dead: sent on a link of its own to a hardware address nobody has.
class MgmtAddresses : public corvane_test::NetnsPair {};

TEST_F(MgmtAddresses, EveryAddressOfANameGetsItsTurn) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own links";
  ASSERT_TRUE(ip({"link", "add", "dead0", "type", "veth", "peer", "name", "dead1", "netns", m_b}));
  ASSERT_TRUE(ip({"addr", "add", "198.18.79.1/24", "dev", "dead0"}));
  ASSERT_TRUE(ip({"link", "set", "dead0", "up"}));
  ASSERT_TRUE(ip({"-n", m_b, "link", "set", "dead1", "up"}));
  for (const char* a : {"198.18.79.2", "198.18.79.3", "198.18.79.4"})
    ASSERT_TRUE(ip({"neigh", "add", a, "lladdr", "02:00:00:00:00:99", "dev", "dead0", "nud", "permanent"}));
  corvane_test::Child server;
  const std::string hostport = start_server(server, m_b, kAddrB);
  ASSERT_FALSE(hostport.empty());
  const std::string port = hostport.substr(hostport.rfind(':') + 1);
  TempDir dir;
  OwnFiles files;
  ASSERT_TRUE(files.over(dir.write("hosts", "127.0.0.1 localhost\n198.18.79.2 mgmt.lab\n" + std::string(kAddrB) +
                                                " mgmt.lab\n198.18.79.3 dead.lab\n198.18.79.4 dead.lab\n"),
                         "/etc/hosts"));
  auto sent_to_dead = [] {
    const auto r = run_program({ip_tool(), "-s", "-o", "link", "show", "dead0"});
    // "TX: bytes packets ..." and then, after a "\", the figures.
    const auto tx = r.out.find("TX:");
    const auto figures = tx == std::string::npos ? tx : r.out.find('\\', tx);
    return figures == std::string::npos ? std::string() : r.out.substr(figures, 40);
  };
  const std::string before = sent_to_dead();
  std::string why;
  auto t0 = Clock::now();
  EXPECT_TRUE(corvane::MgmtClient("http://mgmt.lab:" + port, 1500, {std::string(), 0}).online(&why)) << why;
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_NE(sent_to_dead(), before) << "the dead address was not tried first";

  // No address answers: one failure within the deadline.
  t0 = Clock::now();
  EXPECT_FALSE(corvane::MgmtClient("http://dead.lab:" + port, 1000, {std::string(), 0}).online(&why));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_FALSE(why.empty());
}

// The drop stops the machine's traffic but the guard's own: the client's connections carry
// the probe mark, so the check and the delivery go on while a drop holds.
class MgmtThroughDrop : public corvane_test::NetnsPair {};

TEST_F(MgmtThroughDrop, MarkedConnectionsPassTheDrop) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  corvane_test::Child server;
  const std::string hostport = start_server(server, m_b, kAddrB);
  ASSERT_FALSE(hostport.empty());
  const std::uint32_t mark = pal::LinuxOsConfig{}.probe_mark;
  const corvane::MgmtClient marked("http://" + hostport, 800, {std::string(), mark});
  const corvane::MgmtClient unmarked("http://" + hostport, 800, {std::string(), 0});
  std::string why, err;
  ASSERT_TRUE(unmarked.online(&why)) << why;
  ASSERT_TRUE(in_test_netns());
  ASSERT_EQ(corvane::nft_block(60, mark, &err), 0) << err;
  EXPECT_TRUE(marked.online(&why)) << why;
  EXPECT_TRUE(marked.post_report(kReport, &why)) << why;
  EXPECT_FALSE(unmarked.online(&why)) << "an unmarked connection passed the drop";
  ASSERT_TRUE(in_test_netns());
  EXPECT_EQ(corvane::nft_release(&err), 0) << err;
}

// The client of a configuration connects from the privileged range, so that a user
// holding every ephemeral port does not cut the agent off; a connection this machine
// refuses on the way out says so, not that the server cannot be reached.
TEST_F(MgmtThroughDrop, ConnectsFromThePrivilegedRangeAndTellsALocalRefusal) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  corvane_test::Child server;
  const std::string hostport = start_server(server, m_b, kAddrB);
  ASSERT_FALSE(hostport.empty());
  corvane::AgentConfig cfg;
  cfg.server_url = "http://" + hostport;
  cfg.server_timeout_ms = 2500;
  cfg.server_proxy = std::string();
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40009";
  corvane_test::UserSockets hold(65534, 40000, 40009, corvane_test::bind_tcp_port);
  ASSERT_EQ(hold.held(), 10);
  std::string why;
  EXPECT_TRUE(corvane::MgmtClient(cfg).online(&why)) << "the held ephemeral range cut the client off: " << why;

  ASSERT_EQ(run_program({"/usr/sbin/nft", "add table inet t; add chain inet t o { type filter hook output priority 0; "
                                          "policy accept; tcp dport != 0 drop; }"})
                .exit_code,
            0);
  EXPECT_FALSE(corvane::MgmtClient(cfg).online(&why));
  EXPECT_NE(why.find("refused on this machine, not by the server"), std::string::npos) << why;
  ASSERT_EQ(run_program({"/usr/sbin/nft", "delete table inet t"}).exit_code, 0);
}

}  // namespace
