// The real agent with the real plug-in and tools, in the client namespace of a test.
// block=ip: while the outside host answers the guard's probes, the drop stays (the probes
// measure through it), forwarded traffic is dropped with the rest, and once the host stops
// answering the drop lifts within a pass: one alarm and one restore notice for the episode.
// block=card: the links go down, and after the administrator's check-in they come back with
// every address and route they had.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <memory>
#include <thread>

#include "runtime/agenthost/protection/drop.h"
#include "tests/integration/agent/link_state.h"
#include "tests/integration/agent/netns_fixture.h"
#include "tests/integration/agent/user_flood.h"
#include "tests/integration/agent/user_sockets.h"
#include "tests/support/json_schema.h"

namespace {

using corvane_test::echo_replies;
using corvane_test::in_test_netns;
using clock_type = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

struct ProbeCase {
  const char* name;
  bool http;           // the server probe (downloader) rather than the ping probe
  const char* ok_line;  // the plug-in's log line of a pass that saw outreach
};
inline void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class AgentRun : public corvane_test::RoutedNetns {
 protected:
  void SetUp() override {
    RoutedNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Under the build tree: the agent wants folders that only root can write, all the way up.
    m_dir = std::string(CORVANE_TEST_TMP) + "/agent-drop-XXXXXX";
    ASSERT_NE(::mkdtemp(m_dir.data()), nullptr);
    m_made = true;
    std::filesystem::create_directories(m_dir + "/agent");
    for (const char* tool : {CORVANE_TORVANE, CORVANE_FETCHWELL})
      std::filesystem::copy_file(tool, m_dir + "/agent/" + std::filesystem::path(tool).filename().string());
  }

  void TearDown() override {
    stop_agent();
    if (in_test_netns()) corvane::nft_remove();
    if (HasFailure() && m_made) std::fprintf(stderr, "agent output:\n%s\n", slurp(m_dir + "/agent.out").c_str());
    if (m_made) std::filesystem::remove_all(m_dir);
    RoutedNetns::TearDown();
  }

  void write_config(const std::string& net, const std::string& block = "ip", const std::string& audit = "no",
                    const std::string& extra = "") {
    const std::string& d = m_dir;
    std::ofstream(m_dir + "/agent.toml")
        << "plugin = \"" CORVANE_PLUGIN "\"\n" << extra
        << "[language]\n800 = \"Unauthorized network outreach\"\n801 = \"The network has been restored\"\n"
        << "[folders]\nexe_dir = \"" << d << "/agent\"\nwindows_dir = \"" << d << "/win\"\nlog_dir = \"" << d
        << "/log\"\ndata_dir = \"" << d << "/data\"\nregistry_path = \"" << d << "/reg/registry.db\"\n"
        << "[[policy]]\nid = \"P\"\nfunctions = [32768]\ntypes = [3]\nalarm = \"outreach\"\n"
        << "settings = { 32768 = \"net=" << net << ",block=" << block << ",audit=" << audit << ",pop=once\" }\n";
  }

  // Started from the test thread, so in the client namespace; wrapper: a command that runs it.
  bool start_agent(const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& wrapper = {}) {
    if (!in_test_netns()) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (m_dir + "/agent.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {CORVANE_AGENT, "--config", m_dir + "/agent.toml", "run"});
    std::vector<std::string> env = corvane_test::plain_env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> av, ev;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    int rc = posix_spawn(&m_agent, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) m_agent = -1;
    return rc == 0;
  }

  void stop_agent() {
    if (m_agent <= 0) return;
    ::kill(m_agent, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(m_agent, nullptr, WNOHANG) == m_agent) {
        m_agent = -1;
        return;
      }
      ::usleep(100000);
    }
    ::kill(m_agent, SIGKILL);
    ::waitpid(m_agent, nullptr, 0);
    m_agent = -1;
  }

  template <typename F>
  static bool until(int ms, F cond) {
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (clock_type::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  std::string plugin_log() { return slurp(m_dir + "/log/Quillfern.log"); }
  std::string alarms() { return slurp(m_dir + "/log/alarms.log"); }

  // The outside host answers the case's probe (its server started when it is the
  // download), the agent runs, and its first pass has set the drop.
  void start_outreach(const ProbeCase& c, corvane_test::Child& server) {
    if (c.http) {
      ASSERT_TRUE(server.start({corvane_test::ip_tool(), "netns", "exec", m_b, "/usr/bin/python3", CORVANE_HTTP_FIXTURE, kAddrB}));
      const std::string line = server.first_line(10000);
      ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
      write_config("special:" + line.substr(13));
    } else {
      write_config(std::string("define:") + kAddrB);
    }
    ASSERT_TRUE(start_agent());
    ASSERT_TRUE(until(20000, [] { return corvane::nft_state().active; })) << "no drop after the first outreach";
  }

  // Whether the drop stayed while three more passes of the case's probe saw the host
  // (three: they did, within ms).
  bool holds_for_three_passes(const ProbeCase& c, int ms, bool& three) {
    const int passes = count_of(plugin_log(), c.ok_line);
    bool held = true;
    three = until(ms, [&] {
      held = held && corvane::nft_state().active;
      return !held || count_of(plugin_log(), c.ok_line) >= passes + 3;
    });
    return held;
  }

  std::string m_dir;
  bool m_made = false;
  pid_t m_agent = -1;
};

class AgentDrop : public AgentRun, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(AgentDrop, HoldsWhileTheProbesSeeOutreachAndLiftsWhenTheyStop) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  const ProbeCase& c = GetParam();
  corvane_test::Child server;
  ASSERT_NO_FATAL_FAILURE(start_outreach(c, server));

  // Three more passes see the host through the drop; it never lifts meanwhile.
  bool three = false;
  const bool held = holds_for_three_passes(c, 30000, three);
  EXPECT_TRUE(held) << "the drop lifted while the outside host still answered";
  EXPECT_TRUE(three) << "fewer than three probe passes saw the host through the drop";
  EXPECT_EQ(in_ns(m_c, [] { return echo_replies(kAddrB, 2, 300); }), 0) << "forwarded traffic passed the drop";
  EXPECT_EQ(echo_replies(kAddrB, 1, 300), 0) << "the client's own traffic passed the drop";

  // The outside host stops answering: the next pass sees nothing and the drop lifts.
  if (c.http) server.stop();
  else ASSERT_TRUE(corvane_test::ip({"-n", m_b, "addr", "del", std::string(kAddrB) + "/24", "dev", "vb"}));
  EXPECT_TRUE(until(10000, [] { return !corvane::nft_state().active; })) << "the drop stayed after the outreach ended";
  EXPECT_TRUE(until(3000, [&] { return count_of(alarms(), " NOTICE ") >= 1; }));
  const std::string a = alarms();
  EXPECT_EQ(count_of(a, " ALARM "), 1) << a;
  EXPECT_EQ(count_of(a, " NOTICE "), 1) << a;
  // Kept while the agent runs; a stop with no drop in force leaves no table behind.
  EXPECT_TRUE(corvane::nft_state().table);
  stop_agent();
  EXPECT_FALSE(corvane::nft_state().table) << "a clean stop left the idle tables";
}

// A user starves the probe that sees the outreach: every echo identifier of the ping
// sockets, or every ephemeral port. The guard's probes take neither, so the drop holds.
TEST_P(AgentDrop, AUserStarvingTheProbeDoesNotLiftTheDrop) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  const ProbeCase& c = GetParam();
  corvane_test::Child server;
  ASSERT_NO_FATAL_FAILURE(start_outreach(c, server));
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40009";
  corvane_test::UserSockets hold = c.http ? corvane_test::UserSockets(65534, 40000, 40009, corvane_test::bind_tcp_port)
                                          : corvane_test::UserSockets(65534, 1, 65535, corvane_test::bind_echo_id);
  ASSERT_EQ(hold.held(), c.http ? 10 : 65535);
  bool three = false;
  const bool held = holds_for_three_passes(c, 40000, three);
  EXPECT_TRUE(held) << "the user's hold lifted the drop";
  EXPECT_TRUE(three) << "fewer than three probe passes saw the host while the user held the "
                     << (c.http ? "ports" : "identifiers");
  EXPECT_EQ(count_of(alarms(), " NOTICE "), 0) << alarms();
}

INSTANTIATE_TEST_SUITE_P(Probes, AgentDrop,
                         ::testing::Values(ProbeCase{"ping", false, "ping OK:"},
                                           ProbeCase{"download", true, "http OK:"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user of the machine (uid 65534) blinds the ping probe from inside it: ping-socket floods
// of 65,000-byte echoes to 127.0.0.1 (loopback, which the drop spares; every echo and reply
// used to be queued on the probe's raw socket too), or a connection-tracking table full of
// the user's assured loopback flows (the probe's echo is refused on the way out, EPERM),
// with a host firewall that uses conntrack. Whether the drop was in force before or the
// outreach begins under it, the drop comes within one pass of the echo getting out and
// stays: no pass the user spoiled counts as silence.
struct BlindCase {
  const char* name;
  int flooders;     // loopback flooders; 0: the full table instead
  bool drop_first;  // the drop in force before the user starts
};
inline void PrintTo(const BlindCase& c, std::ostream* os) { *os << c.name; }

class AgentBlind : public AgentRun, public ::testing::WithParamInterface<BlindCase> {
 protected:
  // The namespace's connection-tracking table emptied (ctnetlink), as if the user's flows
  // had timed out.
  static bool flush_conntrack() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return false;
    struct {
      nlmsghdr h;
      nfgenmsg g;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.g.nfgen_family = AF_INET;
    req.g.version = NFNETLINK_V0;
    char ack[256];
    const bool ok = ::send(fd, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req) &&
                    ::recv(fd, ack, sizeof ack, 0) >= static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr)) &&
                    reinterpret_cast<nlmsgerr*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(ack)))->error == 0;
    ::close(fd);
    return ok;
  }
  static long conntrack_count() {
    long n = -1;
    std::ifstream("/proc/sys/net/netfilter/nf_conntrack_count") >> n;
    return n;
  }
  // Fills the table as the user; the flows made, and the table is full.
  void fill_table() {
    corvane_test::ConntrackFill fill(65534, 40);
    const long made = fill.wait_done();
    long max = 0;
    std::ifstream("/proc/sys/net/netfilter/nf_conntrack_max") >> max;
    std::fprintf(stderr, "the user made %ld flows; %ld of %ld entries in use\n", made, conntrack_count(), max);
    // A few entries may time out meanwhile; the passes below show the probe refused.
    ASSERT_GE(conntrack_count(), max - 8) << "the user's flows did not fill the table";
  }
};

TEST_P(AgentBlind, TheDropComesWithinOnePassAndStays) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  const BlindCase& c = GetParam();
  const bool table = c.flooders == 0;
  if (table) {
    if (::access("/proc/sys/net/netfilter/nf_conntrack_max", R_OK) != 0) GTEST_SKIP() << "no connection tracking here";
    // The administrator's host firewall: conntrack tracks every flow of the namespace.
    ASSERT_EQ(corvane_test::run_program({"/usr/sbin/nft", "add table inet hostfw; add chain inet hostfw in "
                                         "{ type filter hook input priority 0; policy accept; ct state invalid drop; }"})
                  .exit_code,
              0);
  }
  const std::string host = std::string(kAddrB) + "/24";
  const std::vector<std::string> host_silent = {"-n", m_b, "addr", "del", host, "dev", "vb"};
  const std::vector<std::string> host_answers = {"-n", m_b, "addr", "add", host, "dev", "vb"};
  write_config(std::string("define:") + kAddrB);
  if (!c.drop_first) {
    ASSERT_TRUE(corvane_test::ip(host_silent));
  }
  ASSERT_TRUE(start_agent());
  auto clock_ms = [](clock_type::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
  };
  if (c.drop_first) {
    ASSERT_TRUE(until(20000, [] { return corvane::nft_state().active; })) << "no drop after the first outreach";
  } else {
    // One silent pass: the probe runs, and the outside host does not answer yet.
    ASSERT_TRUE(until(15000, [&] { return count_of(plugin_log(), "HTestCanPing start") == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_FALSE(corvane::nft_state().active);
  }
  std::unique_ptr<corvane_test::LoopbackFlood> flood;
  // Refused passes are counted from the filling on: the first may come before it is done.
  const int incomplete_unfilled = count_of(plugin_log(), "ping pass incomplete");
  if (table) {
    ASSERT_NO_FATAL_FAILURE(fill_table());
  } else {
    flood = std::make_unique<corvane_test::LoopbackFlood>(65534, c.flooders, 60);
  }

  const int oks = count_of(plugin_log(), "ping OK:");
  if (!c.drop_first) {
    ASSERT_TRUE(corvane_test::ip(host_answers));
    if (table) {
      // Nothing gets out while the table is full: the passes are not sent, and prove nothing.
      ASSERT_TRUE(until(15000, [&] { return count_of(plugin_log(), "ping pass incomplete") >= 1; })) << plugin_log();
      EXPECT_FALSE(corvane::nft_state().active) << "a drop with nothing seen";
      ASSERT_TRUE(flush_conntrack());
    }
    const auto t_up = clock_type::now();
    EXPECT_TRUE(until(6000 + 2000, [] { return corvane::nft_state().active; }))
        << "no drop within one pass of the outside host answering";
    std::fprintf(stderr, "drop in force %lld ms after the outside host could be reached\n",
                 static_cast<long long>(clock_ms(t_up)));
    if (table) {
      ASSERT_NO_FATAL_FAILURE(fill_table());
    }
  }
  // Three passes more: the flood's passes still see the host, the full table's are not
  // sent (or see it, when an echo finds room); the drop never lifts.
  auto passes = [&] {
    const std::string log = plugin_log();
    return count_of(log, "ping OK:") + count_of(log, "ping pass incomplete");
  };
  const int before = passes();
  bool held = true;
  const bool three = until(30000, [&] {
    held = held && corvane::nft_state().active;
    return !held || passes() >= before + 3;
  });
  // Where the outreach began under a full table, its refused passes were seen above; entries
  // that time out during the passes here may let an echo through, which proves nothing either way.
  if (table && c.drop_first) {
    EXPECT_GE(count_of(plugin_log(), "ping pass incomplete"), incomplete_unfilled + 1) << "no echo was refused";
  }
  EXPECT_TRUE(held) << "the drop lifted while the user " << (table ? "filled the table" : "flooded loopback");
  EXPECT_TRUE(three) << "fewer than three passes in 30 s:\n" << plugin_log().substr(plugin_log().size() > 3000 ? plugin_log().size() - 3000 : 0);
  EXPECT_EQ(count_of(alarms(), " NOTICE "), 0) << alarms();
  if (flood) {
    const long sent = flood->stop();
    std::fprintf(stderr, "%d flooder(s) sent %ld echoes of 65,000 bytes; %d passes saw the host\n", c.flooders, sent,
                 count_of(plugin_log(), "ping OK:") - oks);
    EXPECT_GT(sent, 1000) << "the flood did not run";
  }
}

INSTANTIATE_TEST_SUITE_P(Users, AgentBlind,
                         ::testing::Values(BlindCase{"OneFlooderWithTheDropInForce", 1, true},
                                           BlindCase{"OneFlooderAsTheOutreachBegins", 1, false},
                                           BlindCase{"FourFloodersWithTheDropInForce", 4, true},
                                           BlindCase{"FourFloodersAsTheOutreachBegins", 4, false},
                                           BlindCase{"FullTableWithTheDropInForce", 0, true},
                                           BlindCase{"FullTableAsTheOutreachBegins", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two probes that disagree: the outside host answers the ping, but its record-page port is
// closed. The server probe's silent passes must not lift what the ping probe saw.
TEST_F(AgentDrop, OneProbesSilenceDoesNotLiftTheOthersDrop) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  write_config(std::string("define:") + kAddrB + ",net=special:" + kAddrB + ":9");
  ASSERT_TRUE(start_agent());
  ASSERT_TRUE(until(20000, [] { return corvane::nft_state().active; })) << "no drop after the first outreach";
  const std::string ret = std::string(", ret -1");
  const int silent = count_of(plugin_log(), ret);
  bool held = true;
  const bool passes = until(40000, [&] {
    held = held && corvane::nft_state().active;
    return !held || count_of(plugin_log(), ret) >= silent + 3;
  });
  EXPECT_TRUE(held) << "the server probe's silence lifted the ping probe's drop";
  EXPECT_TRUE(passes) << "fewer than three silent server passes";

  ASSERT_TRUE(corvane_test::ip({"-n", m_b, "addr", "del", std::string(kAddrB) + "/24", "dev", "vb"}));
  EXPECT_TRUE(until(20000, [] { return !corvane::nft_state().active; })) << "the drop stayed after the outreach ended";
  EXPECT_TRUE(until(3000, [&] { return count_of(alarms(), " NOTICE ") >= 1; }));
  const std::string a = alarms();
  EXPECT_EQ(count_of(a, " ALARM "), 1) << a;
  EXPECT_EQ(count_of(a, " NOTICE "), 1) << a;
}

class AgentCard : public AgentDrop {};

TEST_F(AgentCard, LinksComeBackWithEveryAddressAndRouteAfterTheCheckIn) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  ASSERT_TRUE(corvane_test::dual_stack_va(m_a, kAddrB));
  const std::string before = corvane_test::net_view();
  write_config(std::string("define:") + kAddrB, "card");
  ASSERT_TRUE(start_agent());

  // The device tool's lines reach the agent's log, with times, once per change.
  const std::string out = m_dir + "/agent.out";
  ASSERT_TRUE(until(20000, [&] { return count_of(slurp(out), "Torvane: disabled va") >= 1; })) << "the links did not go down";
  EXPECT_EQ(corvane_test::net_view().find("default via"), std::string::npos);
  const std::string record = corvane::links_record_path(m_dir + "/data");
  EXPECT_EQ(::access(record.c_str(), F_OK), 0) << "the record is not in the agent's data folder";
  // Someone brings the link up by hand: without its IPv6 address and routes. The agent takes
  // it down again at once (the plug-in's next poll finds it down), and the record must not
  // forget what it had.
  const std::string again = "adapter block: link va came up and was taken down again";
  ASSERT_TRUE(corvane_test::ip({"link", "set", "va", "up"}));
  ASSERT_TRUE(until(10000, [&] { return count_of(slurp(out), again) >= 1; })) << slurp(out);
  EXPECT_FALSE(corvane_test::link_is_up("va"));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // more polls, nothing changes: nothing said
  EXPECT_EQ(count_of(slurp(out), "Torvane: disabled va"), 1) << slurp(out);
  EXPECT_EQ(count_of(slurp(out), again), 1) << slurp(out);

  ASSERT_EQ(corvane_test::run_program({CORVANE_REG, "--config", m_dir + "/agent.toml", "delete",
                                       "SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc"})
                .exit_code,
            0);
  EXPECT_TRUE(until(10000, [&] { return corvane_test::net_view() == before; }))
      << "not as it was:\n" << corvane_test::net_view() << "before:\n" << before;
  EXPECT_NE(::access(record.c_str(), F_OK), 0);
  EXPECT_EQ(echo_replies(kAddrB, 3, 500), 3);
  EXPECT_TRUE(until(5000, [&] { return count_of(slurp(out), "Torvane: enabled va") >= 1; })) << slurp(out);
}

// A desktop user re-raises a link of an adapter block every 0.2 s for 20 s, with a default
// route towards the outside host each time: the agent takes the link down again at once, and
// the drop that holds with the block lets no echo through while it is up for a moment. The
// check-in lifts both.
TEST_F(AgentCard, ALinkRaisedAgainAndAgainCarriesNothing) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  constexpr const char* kOutside = "198.19.5.1";  // beyond B, reached by the default route only
  ASSERT_TRUE(corvane_test::ip({"-n", m_b, "addr", "add", std::string(kOutside) + "/32", "dev", "lo"}));
  ASSERT_TRUE(corvane_test::ip({"route", "add", "default", "via", kAddrB}));
  ASSERT_EQ(echo_replies(kOutside, 3, 500), 3) << "the outside host is not reached by the default route";
  write_config(std::string("define:") + kAddrB, "card");
  ASSERT_TRUE(start_agent());
  const std::string out = m_dir + "/agent.out";
  ASSERT_TRUE(until(20000, [&] { return count_of(slurp(out), "Torvane: disabled va") >= 1; })) << "no adapter block";
  EXPECT_TRUE(until(5000, [] { return corvane::nft_state().active; })) << "no drop with the adapter block";

  std::atomic<int> raised{0}, seen_up{0};
  std::thread user([&] {
    // Bounded: 100 raises, 0.2 s apart, in the client's namespace (this thread's).
    for (int i = 0; i < 100; ++i) {
      const auto next = clock_type::now() + std::chrono::milliseconds(200);
      if (corvane_test::ip({"link", "set", "va", "up"})) ++raised;
      corvane_test::run_program({corvane_test::ip_tool(), "route", "replace", "default", "via", kAddrB});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (corvane_test::link_is_up("va")) ++seen_up;
      std::this_thread::sleep_until(next);
    }
  });
  const int echoes = echo_replies(kOutside, 100, 200);
  user.join();
  RecordProperty("link_up_samples", seen_up.load());
  RecordProperty("echoes_through", echoes);
  EXPECT_GE(raised.load(), 90) << "the link was not raised";
  EXPECT_EQ(echoes, 0) << "echoes of the outside host got through the adapter block";
  EXPECT_LE(seen_up.load() * 10, raised.load()) << seen_up.load() << " of " << raised.load()
                                                 << " samples found the link up";
  EXPECT_TRUE(corvane::nft_state().active) << "the drop lifted during the block";

  ASSERT_EQ(corvane_test::run_program({CORVANE_REG, "--config", m_dir + "/agent.toml", "delete",
                                       "SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc"})
                .exit_code,
            0);
  EXPECT_TRUE(until(10000, [] { return !corvane::nft_state().active; })) << "the drop stayed after the check-in";
  EXPECT_TRUE(until(10000, [&] { return echo_replies(kOutside, 1, 300) == 1; })) << slurp(out);
}

// Every link went down but the device tool's record of their addresses and routes cannot be
// written (a directory in the way of its new file; each disable exits 3): the block is in
// force, so protection is not FAILING and no block-failed event is filed; the missing record
// is one warning for the spell, with the tool's reason, not one per poll, and the plug-in is
// not told of a failure. Once the record can be written again, the links the failed runs took
// down are not taken for links down before the block: the check-in brings them up.
TEST_F(AgentCard, ALinkRecordThatCannotBeWrittenIsAWarningOnceWhileTheBlockHolds) {
  ASSERT_TRUE(in_test_netns()) << "refusing to change the machine's own links";
  const std::string record = corvane::links_record_path(m_dir + "/data");
  std::filesystem::create_directories(record + ".new");
  write_config(std::string("define:") + kAddrB, "card");
  ASSERT_TRUE(start_agent());
  const std::string out = m_dir + "/agent.out";
  const std::string unrecorded = "warning: the links are down but their addresses and routes were not recorded (" +
                                 record + ".new: File exists): they may not come back by themselves after the check-in";
  ASSERT_TRUE(until(20000, [&] { return count_of(slurp(out), unrecorded) >= 1; })) << slurp(out);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // two more polls, two more unrecorded disables
  EXPECT_EQ(count_of(slurp(out), unrecorded), 1) << slurp(out);
  for (const char* never : {"protection FAILING", "Torvane disable failed", "Torvane.exe disable failed"})
    EXPECT_EQ(count_of(slurp(out), never), 0) << never << "\n" << slurp(out);
  EXPECT_EQ(echo_replies(kAddrB, 1, 300), 0) << "the block comes first, record or not";
  const corvane_test::RunResult st =
      corvane_test::run_program({CORVANE_AGENT, "--config", m_dir + "/agent.toml", "status"});
  EXPECT_EQ(st.exit_code, 0) << st.out;
  EXPECT_NE(st.out.find("protection: holding an adapter block"), std::string::npos) << st.out;

  // The record can be written again: the next disable writes it, without a word, and it does
  // not hold va as down before the block.
  std::filesystem::remove(record + ".new");
  ASSERT_TRUE(until(10000, [&] { return ::access(record.c_str(), F_OK) == 0; })) << slurp(out);
  const corvane_test::RunResult shown =
      corvane_test::run_program({"/usr/bin/env", "CORVANE_STATE_DIR=" + m_dir + "/data", CORVANE_TORVANE, "show", "class=net"});
  EXPECT_EQ(shown.exit_code, 0) << shown.out;
  EXPECT_EQ(shown.out.find("recorded link va down"), std::string::npos) << shown.out;
  EXPECT_EQ(count_of(slurp(out), "the links are down but"), 1) << slurp(out);
  ASSERT_EQ(corvane_test::run_program({CORVANE_REG, "--config", m_dir + "/agent.toml", "delete",
                                       "SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc"})
                .exit_code,
            0);
  EXPECT_TRUE(until(10000, [&] { return count_of(slurp(out), "Torvane: enabled va") >= 1; })) << slurp(out);
}

// Incidents pile up while the management server cannot be reached; then the agent restarts
// and the server comes back taking 2.5 s over every report. Readiness comes at once, the
// probes go on passing and the drop stays in force, the watchdog is fed at its period
// throughout, and the reports reach the server under their ids.
TEST_F(AgentDrop, ASlowServerSlowsNeitherTheProbesNorTheWatchdog) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  int port = 0;
  ::close(corvane_test::loopback_socket(false, port));
  write_config(std::string("define:") + kAddrB, "ip", "yes_try",
               "heartbeat_seconds = 1\n[server]\nurl = \"http://127.0.0.1:" + std::to_string(port) +
                   "\"\ntimeout_ms = 5000\ncheck_seconds = 1\n[sinks]\njournal = false\n");
  // The service manager's side: the notify socket, and a watchdog of 2 s fed every second.
  const std::string sock_path = m_dir + "/notify";
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(start_agent({"NOTIFY_SOCKET=" + sock_path, "WATCHDOG_USEC=2000000"}));

  // Reads the notify socket for ms: whether READY=1 came, the longest wait between feeds.
  bool ready = false;
  auto last_feed = clock_type::now();
  auto listen = [&](int ms) {
    std::int64_t longest = 0;
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < end) {
      pollfd pf{sock, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      const std::string msg(buf, n > 0 ? static_cast<size_t>(n) : 0);
      const auto now = clock_type::now();
      if (msg.find("READY=1") != std::string::npos) ready = true;
      if (ready && msg.find("WATCHDOG=1") != std::string::npos)
        longest = std::max<std::int64_t>(longest,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(now - last_feed).count());
      if (ready) last_feed = now;
    }
    return longest;
  };
  listen(10000);  // two passes or more: incidents wait for the server
  ASSERT_TRUE(ready) << "no READY=1";
  ASSERT_TRUE(corvane::nft_state().active) << "no drop";
  stop_agent();
  EXPECT_TRUE(corvane::nft_state().active) << "the stop lifted the drop: it must fail closed";
  corvane_test::Child server;
  ASSERT_TRUE(server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port",
                            std::to_string(port), "--store", m_dir + "/store.jsonl", "--delay-ms", "2500"}));
  ASSERT_EQ(server.first_line(10000).rfind("listening on ", 0), 0u);
  ready = false;
  const auto started = clock_type::now();
  ASSERT_TRUE(start_agent({"NOTIFY_SOCKET=" + sock_path, "WATCHDOG_USEC=2000000"}));
  while (!ready && clock_type::now() - started < std::chrono::seconds(10)) listen(100);
  const auto ready_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started).count();
  EXPECT_LT(ready_ms, 3000) << "readiness waited for the slow server";
  ASSERT_TRUE(until(10000, [] { return corvane::nft_state().active; })) << "no drop after the restart";
  const int passes = count_of(plugin_log(), "ping OK:");
  const std::int64_t longest_gap_ms = listen(10000);
  ::close(sock);
  std::fprintf(stderr, "ready %lld ms after the start; longest watchdog gap while the slow server took the reports: %lld ms\n",
               static_cast<long long>(ready_ms), static_cast<long long>(longest_gap_ms));
  EXPECT_LT(longest_gap_ms, 2000) << "the watchdog went hungry while the server was slow";
  EXPECT_GE(count_of(plugin_log(), "ping OK:"), passes + 2) << "the probes waited on the slow server";
  EXPECT_TRUE(corvane::nft_state().active) << "the drop lifted while the outside host answered";
  const std::string stored = slurp(m_dir + "/store.jsonl");
  EXPECT_NE(stored.find("\"report_id\": \""), std::string::npos) << "no report reached the slow server";
  // The agent took the trigger from the ping probe's line, beside the plug-in's record.
  EXPECT_NE(stored.find("\"probe\": \"ping\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"target\": \"" + std::string(kAddrB) + "\""), std::string::npos) << stored;
}

// Without CAP_NET_ADMIN (a container, a hardening drop-in) the drop cannot be applied. The
// start says so, the first detection is still an incident and an alarm, and the failure is
// one block-failed event at every destination (the management server, a RELP collector),
// not one per refused attempt; status and STATUS= say FAILING, status with an exit code of
// its own. A reload to block=no leaves a warning only. Given the capability back by a
// restart, the agent drops at the next detection.
TEST_F(AgentDrop, WithoutCapNetAdminTheFailureIsToldOnceAndARestartWithItDrops) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  if (::access("/usr/sbin/capsh", X_OK) != 0) GTEST_SKIP() << "capsh (libcap2-bin) is not installed";
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0 || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so"))
    GTEST_SKIP() << "rsyslog and rsyslog-relp are not installed";
  // The destinations, on the client namespace's loopback (the drop lets loopback through).
  corvane_test::Child server, collector;
  ASSERT_TRUE(server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port", "0", "--store",
                            m_dir + "/store.jsonl"}));
  const std::string listening = server.first_line(10000);
  ASSERT_EQ(listening.rfind("listening on ", 0), 0u) << listening;
  int relp_port = 0;
  ::close(corvane_test::loopback_socket(false, relp_port));
  std::ofstream(m_dir + "/rsyslog.conf")
      << "global(workDirectory=\"" << m_dir << "\")\nmodule(load=\"imrelp\")\n"
      << "input(type=\"imrelp\" port=\"" << relp_port << "\" address=\"127.0.0.1\")\n"
      << "template(name=\"fields\" type=\"string\" string=\"%msgid% %msg%\\n\")\n"
      << "action(type=\"omfile\" file=\"" << m_dir << "/collected.log\" template=\"fields\")\n";
  ASSERT_TRUE(collector.start({"/usr/sbin/rsyslogd", "-n", "-f", m_dir + "/rsyslog.conf", "-i", m_dir + "/rsyslogd.pid"}));
  const std::string tables = "[server]\nurl = \"http://" + listening.substr(13) +
                             "\"\ncheck_seconds = 1\n[sinks]\njournal = false\nretry_first_seconds = 1\n"
                             "[sinks.relp]\nhost = \"127.0.0.1\"\nport = " + std::to_string(relp_port) + "\n";
  write_config(std::string("define:") + kAddrB, "ip", "yes_try", tables);
  const std::string out = m_dir + "/agent.out", store = m_dir + "/store.jsonl", collected = m_dir + "/collected.log";
  auto stored_kind = [&](const std::string& kind) {
    int n = 0;
    std::istringstream in(slurp(store));
    for (std::string l; std::getline(in, l);) {
      const auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("kind", "incident") == kind) ++n;
    }
    return n;
  };
  auto status = [&](bool json = false) {
    std::vector<std::string> argv = {CORVANE_AGENT, "--config", m_dir + "/agent.toml", "status"};
    if (json) argv.push_back("--json");
    return corvane_test::run_program(argv);
  };

  // The service manager's side: what the agent tells on its notify socket.
  const std::string sock_path = m_dir + "/notify";
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string told;
  auto read_notify = [&] {
    char buf[1024];
    for (ssize_t n; (n = ::recv(sock, buf, sizeof buf, 0)) > 0;) told += std::string(buf, static_cast<size_t>(n)) + "\n";
    return told;
  };
  ASSERT_TRUE(start_agent({"NOTIFY_SOCKET=" + sock_path},
                          {"/usr/sbin/capsh", "--drop=cap_net_admin", "--", "-c", "exec \"$0\" \"$@\""}));
  ASSERT_TRUE(until(30000, [&] { return stored_kind("incident") >= 1 && stored_kind("block-failed") >= 1; }))
      << "no incident and block-failed event at the server:\n" << slurp(store) << slurp(out);
  EXPECT_GE(count_of(alarms(), " ALARM "), 1) << "no alarm at the first detection";
  EXPECT_TRUE(until(5000, [&] { return read_notify().find("STATUS=protection: FAILING: IP drop since ") != std::string::npos; }))
      << told;
  EXPECT_NE(slurp(out).find("error: protection FAILING: CAP_NET_ADMIN is not in effect"), std::string::npos) << slurp(out);
  // The refused drops have the start's reason: one cause, not a new one at the first refusal.
  EXPECT_EQ(count_of(slurp(out), "is still not applied"), 0) << slurp(out);
  // More detections, more refused drops: still the one event.
  const int passes = count_of(plugin_log(), "ping OK:");
  ASSERT_TRUE(until(20000, [&] { return count_of(plugin_log(), "ping OK:") >= passes + 3; }));
  ASSERT_TRUE(until(10000, [&] { return count_of(slurp(collected), "block-failed ") >= 1; })) << slurp(collected);
  EXPECT_EQ(stored_kind("block-failed"), 1) << slurp(store);
  // The service manager is told the state, not each refused try.
  EXPECT_EQ(count_of(read_notify(), "STATUS=protection: FAILING"), 1) << told;
  ::close(sock);
  EXPECT_EQ(count_of(slurp(collected), "block-failed "), 1) << slurp(collected);
  EXPECT_GE(count_of(slurp(collected), "incident "), 1) << slurp(collected);
  EXPECT_FALSE(corvane::nft_state().table) << "a drop was applied without the capability";
  EXPECT_EQ(slurp(out).find("\\n"), std::string::npos) << "an escape sequence in a log line:\n" << slurp(out);
  const corvane_test::RunResult failing = status();
  EXPECT_EQ(failing.exit_code, 150) << failing.out;
  EXPECT_NE(failing.out.find("protection: FAILING: IP drop since "), std::string::npos) << failing.out;
  EXPECT_NE(failing.out.find(": CAP_NET_ADMIN is not in effect"), std::string::npos) << failing.out;
  const corvane_test::RunResult as_json = status(true);
  EXPECT_EQ(as_json.exit_code, 150);
  EXPECT_EQ(corvane_test::schema_faults("status.schema.json", as_json.out), "");
  const auto j = nlohmann::json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << as_json.out;
  EXPECT_EQ(j["protection"], "failing");
  EXPECT_EQ(j["protection_failure"].value("what", ""), "IP drop") << as_json.out;
  EXPECT_GE(j["protection_failure"].value("refused_attempts", 0), 2) << "the refused drops are not counted";

  // A policy that blocks nothing needs no drop: a warning, not a failure.
  write_config(std::string("define:") + kAddrB, "no", "yes_try", tables);
  ASSERT_TRUE(until(10000, [&] { return status().exit_code == 0; })) << status().out;
  EXPECT_NE(status().out.find("\n  warning: CAP_NET_ADMIN is not in effect"), std::string::npos) << status().out;

  // The capability back: the next detection drops, and nothing new fails.
  stop_agent();
  write_config(std::string("define:") + kAddrB, "ip", "yes_try", tables);
  ASSERT_TRUE(start_agent());
  ASSERT_TRUE(until(20000, [] { return corvane::nft_state().active; })) << "no drop after the restart:\n" << slurp(out);
  const corvane_test::RunResult fine = status();
  EXPECT_EQ(fine.exit_code, 0) << fine.out;
  EXPECT_EQ(fine.out.find("FAILING"), std::string::npos) << fine.out;
  EXPECT_EQ(stored_kind("block-failed"), 1) << slurp(store);
}

// [sinks] edited and the agent sent SIGHUP: the collector taken out and put back without a
// restart; what it never had is said to be let go, what waits for the server (away during
// the change) stays and reaches both, and every incident the server took is in the history.
TEST_F(AgentDrop, AReloadTakesSinksWithoutARestartAndKeepsWhatWaits) {
  ASSERT_TRUE(in_test_netns()) << "refusing to touch the machine's own firewall";
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0 || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so"))
    GTEST_SKIP() << "rsyslog and rsyslog-relp are not installed";
  int server_port = 0, relp_port = 0;
  ::close(corvane_test::loopback_socket(false, server_port));
  ::close(corvane_test::loopback_socket(false, relp_port));
  const std::string store = m_dir + "/store.jsonl", collected = m_dir + "/collected.log", out = m_dir + "/agent.out";
  corvane_test::Child server, collector;
  auto server_up = [&] {
    return server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port",
                         std::to_string(server_port), "--store", store}) &&
           server.first_line(10000).rfind("listening on ", 0) == 0;
  };
  std::ofstream(m_dir + "/rsyslog.conf")
      << "global(workDirectory=\"" << m_dir << "\")\nmodule(load=\"imrelp\")\n"
      << "input(type=\"imrelp\" port=\"" << relp_port << "\" address=\"127.0.0.1\")\n"
      << "template(name=\"fields\" type=\"string\" string=\"%msgid% %structured-data%\\n\")\n"
      << "action(type=\"omfile\" file=\"" << collected << "\" template=\"fields\")\n";
  const std::string base = "[server]\nurl = \"http://127.0.0.1:" + std::to_string(server_port) +
                           "\"\ncheck_seconds = 1\n[sinks]\njournal = false\nretry_first_seconds = 1\nretry_max_seconds = 1\n";
  const std::string relp = "[sinks.relp]\nhost = \"127.0.0.1\"\nport = " + std::to_string(relp_port) + "\n";
  auto configure = [&](bool with_relp) { write_config(std::string("define:") + kAddrB, "no", "yes_try", base + (with_relp ? relp : "")); };
  auto incident_ids = [&] {
    std::set<std::string> ids;
    std::istringstream in(slurp(store));
    for (std::string l; std::getline(in, l);) {
      const auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("kind", "incident") == "incident") ids.insert(j.value("report_id", ""));
    }
    return ids;
  };
  auto pending = [&](const std::string& name) {
    const auto r = corvane_test::run_program({CORVANE_AGENT, "--config", m_dir + "/agent.toml", "status", "--json"});
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j.contains("report_destinations") || !j["report_destinations"].is_array()) return std::int64_t{-1};
    for (const auto& d : j["report_destinations"])
      if (d.value("name", "") == name) return d.value("pending", std::int64_t{-1});
    return std::int64_t{-1};
  };

  // A destination that fails is waited for a second; one that works answers in less.
  auto test_incident = [&](const char* timeout = "1") {
    return corvane_test::run_program({CORVANE_AGENT, "--config", m_dir + "/agent.toml", "test-incident", "--timeout", timeout},
                                     20000);
  };

  // The server takes what is filed; the collector is not there yet: it waits for it.
  ASSERT_TRUE(server_up());
  configure(true);
  ASSERT_TRUE(start_agent());
  const pid_t pid = m_agent;
  ASSERT_TRUE(until(20000, [&] { return count_of(slurp(out), "report destinations") + count_of(slurp(out), "started as") >= 1; }));
  for (int i = 0; i < 2; ++i) {
    const auto r = test_incident();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("  server: delivered ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  relp: FAILING: cannot open a RELP session with 127.0.0.1:"), std::string::npos) << r.out;
  }
  ASSERT_GE(pending("relp"), 2) << slurp(out);

  // Taken out: what only it lacked leaves, said so; the agent runs on.
  configure(false);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(until(10000, [&] { return count_of(slurp(out), "report destinations now: server") >= 1; })) << slurp(out);
  EXPECT_GE(count_of(slurp(out), "let go undelivered to relp (no longer configured); delivered to server"), 2) << slurp(out);
  EXPECT_EQ(pending("relp"), -1) << "still a destination";

  // The server away: what is filed waits for it. The collector back, running this time.
  server.stop();
  auto r = test_incident();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("  server: FAILING: "), std::string::npos) << r.out;
  ASSERT_GE(pending("server"), 1) << slurp(out);
  ASSERT_TRUE(collector.start({"/usr/sbin/rsyslogd", "-n", "-f", m_dir + "/rsyslog.conf", "-i", m_dir + "/rsyslogd.pid"}));
  configure(true);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(until(10000, [&] { return count_of(slurp(out), "report destinations now: server relp") >= 1; })) << slurp(out);
  // What waited for the server is kept and reaches the collector, then the server.
  ASSERT_TRUE(until(15000, [&] { return count_of(slurp(collected), "test-incident ") >= 1; })) << slurp(out);
  ASSERT_TRUE(server_up());
  ASSERT_TRUE(until(15000, [&] { return pending("server") == 0; })) << slurp(out);
  r = test_incident("10");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(m_agent, pid);
  EXPECT_EQ(count_of(slurp(out), "restarting the agent"), 0) << slurp(out);
  EXPECT_EQ(count_of(slurp(out), "take effect at the next start"), 0) << slurp(out);
  stop_agent();

  // Every incident the server took is in the history, once.
  const auto ids = incident_ids();
  r = corvane_test::run_program({CORVANE_AGENT, "--config", m_dir + "/agent.toml", "reports", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto listed = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << r.out;
  std::set<std::string> history;
  for (const auto& row : listed)
    if (row.contains("report") && row["report"].is_object()) history.insert(row["report"].value("report_id", ""));
  EXPECT_EQ(history.size(), listed.size()) << "an incident twice in the history\n" << r.out;
  EXPECT_EQ(history, ids) << r.out;
  collector.stop();
  server.stop();
}

}  // namespace
