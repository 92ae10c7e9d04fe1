// A fleet coming back to its collector: N outboxes with their delivery workers in this
// process (each in a data folder of its own, as N machines), delivering to the server stand-in
// and to one rsyslogd over RELP. The collector is down for the first S seconds, then started:
// how long until every entry is delivered (from the collector's return), and the peak of new
// connections to it per second (and per 100 ms), for retries without jitter and with it, one
// round of each in the same run.
//
//   bench_fleet [--outboxes N] [--down S] [--smoke]
//
// Default 1000 outboxes, 60 s down, retries from 1 s doubling up to 300 s (the defaults of
// [sinks]); --smoke: 20 outboxes, 3 s down, retries from 250 ms. Needs root: everything runs
// in a network namespace made for the run, whose only link is loopback. Exits 77 (skipped)
// without root or without rsyslogd's RELP input.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/delivery.h"
#include "runtime/agenthost/delivery/destinations.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/relp_sink.h"
#include "tests/support/child_process.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kRelpPort = 2514, kServerPort = 18090;
constexpr const char* kImrelp = "/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool port_open(int port) { return corvane_test::tcp_port_open("127.0.0.1", port); }

template <typename F>
bool until(int ms, F cond) {
  const auto end = clock_type::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (clock_type::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The RELP destination, each try (one connection) noted with its time.
class Counted : public corvane::ReportSink {
 public:
  Counted(std::unique_ptr<corvane::ReportSink> inner, std::mutex& mu, std::vector<clock_type::time_point>& tries)
      : m_inner(std::move(inner)), m_mu(mu), m_tries(tries) {}
  std::string name() const override { return m_inner->name(); }
  unsigned batch_limit() const override { return m_inner->batch_limit(); }
  bool takes(const std::string& kind) const override { return m_inner->takes(kind); }
  size_t deliver(const std::vector<corvane::OutboxEntry>& batch, std::string* why) override {
    {
      std::lock_guard<std::mutex> lk(m_mu);
      m_tries.push_back(clock_type::now());
    }
    return m_inner->deliver(batch, why);
  }

 private:
  std::unique_ptr<corvane::ReportSink> m_inner;
  std::mutex& m_mu;
  std::vector<clock_type::time_point>& m_tries;
};

struct Options {
  int outboxes = 1000;
  int down_s = 60;
  corvane::RetryTimes retry{1000, 300000, true};
};

struct Result {
  bool ok = false;
  double all_delivered_s = 0;  // from the collector's return
  double half_delivered_s = 0;  // the same for half the entries
  int peak_per_s = 0, peak_per_100ms = 0;
  std::size_t tries_down = 0, tries_back = 0;
  std::string why;
};

// The most tries in any window of the given length, from `from` on.
int peak(const std::vector<clock_type::time_point>& tries, clock_type::time_point from, std::chrono::milliseconds w) {
  std::vector<clock_type::time_point> t;
  for (auto x : tries)
    if (x >= from) t.push_back(x);
  std::sort(t.begin(), t.end());
  int best = 0;
  for (size_t i = 0, j = 0; j < t.size(); ++j) {
    while (t[j] - t[i] >= w) ++i;
    best = std::max(best, static_cast<int>(j - i + 1));
  }
  return best;
}

Result round(const Options& o, bool jitter, const std::string& dir) {
  Result r;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/rsyslog.conf") << "global(workDirectory=\"" << dir << "\")\n"
                                       << "module(load=\"imrelp\")\n"
                                       << "input(type=\"imrelp\" port=\"" << kRelpPort << "\" address=\"127.0.0.1\")\n"
                                       << "action(type=\"omfile\" file=\"" << dir << "/collected.log\")\n";
  corvane::AgentConfig cfg;
  cfg.server_url = "http://127.0.0.1:" + std::to_string(kServerPort);
  cfg.server_timeout_ms = 10000;
  cfg.server_proxy = "";
  cfg.agent_title = "fleet";
  cfg.sinks.relp.host = "127.0.0.1";
  cfg.sinks.relp.port = kRelpPort;
  cfg.sinks.relp.timeout_s = 10;
  corvane::RetryTimes retry = o.retry;
  retry.jitter = jitter;

  std::mutex mu;
  std::vector<clock_type::time_point> tries;
  std::atomic<long> gone{0};
  std::vector<clock_type::time_point> gone_at;  // under mu, one per entry
  std::vector<std::unique_ptr<corvane::Outbox>> boxes;
  std::vector<std::unique_ptr<corvane::Delivery>> workers;
  const long entries = 2L * o.outboxes;  // an incident and an alarm each
  for (int i = 0; i < o.outboxes; ++i) {
    const std::string d = dir + "/m" + std::to_string(i);
    std::filesystem::create_directories(d);
    std::vector<std::unique_ptr<corvane::ReportSink>> sinks;
    sinks.push_back(std::make_unique<corvane::ServerSink>(cfg));
    sinks.push_back(std::make_unique<Counted>(corvane::make_relp_sink(cfg.sinks.relp), mu, tries));
    std::vector<corvane::OutboxDestination> dests;
    for (const auto& s : sinks) {
      const corvane::ReportSink* p = s.get();
      dests.emplace_back(p->name(), [p](const std::string& kind) { return p->takes(kind); });
    }
    auto box = std::make_unique<corvane::Outbox>();
    std::string why;
    if (!box->open(d + "/outbox.db", dests, {100, 1 << 20}, &why)) {
      r.why = "outbox " + d + ": " + why;
      return r;
    }
    workers.push_back(std::make_unique<corvane::Delivery>(
        *box, std::move(sinks), retry, [](const std::string&) {}, [](const std::string&) {},
        [&](const std::vector<corvane::OutboxEntry>& g) {
          std::lock_guard<std::mutex> lk(mu);
          gone_at.insert(gone_at.end(), g.size(), clock_type::now());
          gone += static_cast<long>(g.size());
        },
        wall_ms));
    boxes.push_back(std::move(box));
  }
  // Every machine files its incident and alarm while the collector is away.
  for (int i = 0; i < o.outboxes; ++i) {
    corvane::Identity who;
    who.agent_id = "m" + std::to_string(i);
    who.received_ms = wall_ms();
    corvane::RecordFields rec;
    rec.pid = "P-1";
    rec.function = 0x8000;
    rec.evidence = "eth0 198.18.0.9/24 up";
    corvane::OutboxEntry inc;
    inc.kind = corvane::event_kind::incident;
    inc.received_ms = who.received_ms;
    inc.plug = "HostSecurity";
    inc.cata = "UnauthAccess";
    inc.body = corvane::report_json("HostSecurity", "UnauthAccess", 0, who, {rec});
    corvane::OutboxEntry alarm;
    alarm.kind = corvane::event_kind::alarm;
    alarm.received_ms = who.received_ms;
    alarm.body = "{\"message\":\"alarm shown\"}";
    if (!boxes[i]->add(inc) || !boxes[i]->add(alarm)) {
      r.why = "an entry was not taken";
      return r;
    }
  }
  // All at one moment, as a fleet that was delivering when its collector went away: their
  // first failures, and with them their steps, fall together.
  const auto t0 = clock_type::now();
  for (auto& w : workers) w->start();
  std::this_thread::sleep_until(t0 + std::chrono::seconds(o.down_s));
  corvane_test::Child rsyslogd;  // ended by its id
  if (!rsyslogd.start({"/usr/sbin/rsyslogd", "-n", "-f", dir + "/rsyslog.conf", "-i", dir + "/rsyslogd.pid"}) ||
      !until(10000, [] { return port_open(kRelpPort); })) {
    r.why = "rsyslogd does not listen";
    for (auto& w : workers) w->stop();
    return r;
  }
  const auto back = clock_type::now();
  {
    std::lock_guard<std::mutex> lk(mu);
    // The probe of the port above is no try of the fleet's.
    r.tries_down = static_cast<size_t>(std::count_if(tries.begin(), tries.end(), [&](auto t) { return t < back; }));
  }
  // Bounded: the longest a pause can be (one and a half of the largest step) and a minute more.
  const int bound_ms = static_cast<int>(o.retry.max_ms * 3 / 2) + 60000;
  r.ok = until(bound_ms, [&] { return gone.load() >= entries; });
  const auto done = clock_type::now();
  for (auto& w : workers) w->stop();
  rsyslogd.stop();
  std::lock_guard<std::mutex> lk(mu);
  r.all_delivered_s = std::chrono::duration<double>(done - back).count();
  std::sort(gone_at.begin(), gone_at.end());
  if (!gone_at.empty())
    r.half_delivered_s =
        std::max(0.0, std::chrono::duration<double>(gone_at[std::min(gone_at.size() - 1, static_cast<size_t>(entries / 2))] - back).count());
  r.tries_back = tries.size() - r.tries_down;
  r.peak_per_s = peak(tries, back, std::chrono::milliseconds(1000));
  r.peak_per_100ms = peak(tries, back, std::chrono::milliseconds(100));
  if (!r.ok) r.why = std::to_string(gone.load()) + " of " + std::to_string(entries) + " entries delivered in time";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: bench_fleet [--outboxes N] [--down S] [--smoke]\n"
      "  --outboxes N  machines, each an outbox with its delivery workers (default 1000)\n"
      "  --down S      seconds the collector is down before it starts (default 60)\n"
      "  --smoke       20 outboxes, 3 s down, retries from 250 ms: to see that it runs\n";
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return bench::help(kUsage);
    if (a == "--smoke") {
      o.outboxes = 20;
      o.down_s = 3;
      o.retry = {250, 2000, true};
    } else if (a == "--outboxes" && i + 1 < argc) {
      if (!bench::parse_count(argv[++i], 1, 100000, &o.outboxes))
        return bench::refuse("bench_fleet", "--outboxes wants a whole number from 1 to 100000", kUsage);
    } else if (a == "--down" && i + 1 < argc) {
      if (!bench::parse_count(argv[++i], 0, 86400, &o.down_s))
        return bench::refuse("bench_fleet", "--down wants whole seconds from 0", kUsage);
    } else {
      return bench::refuse("bench_fleet", "unknown option or missing value: " + a, kUsage);
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_fleet: needs root (a network namespace of its own)\n");
    return 77;
  }
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0 || ::access(kImrelp, F_OK) != 0) {
    std::fprintf(stderr, "bench_fleet: rsyslog and rsyslog-relp are not installed\n");
    return 77;
  }
  // Everything the run sends stays in this namespace: its only link is loopback.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_fleet: no network namespace: %s\n", std::strerror(errno));
    return 1;
  }
  if (corvane_test::run_program({"/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code != 0) return 1;
  // Each outbox holds a few descriptors, each worker a socket while it tries.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  std::string top = (std::filesystem::temp_directory_path() / "bench-fleet-XXXXXX").string();
  if (!::mkdtemp(top.data())) return 1;
  corvane_test::Child server;
  if (!server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port",
                     std::to_string(kServerPort), "--store", top + "/server.jsonl"}) ||
      !until(10000, [] { return port_open(kServerPort); })) {
    std::fprintf(stderr, "bench_fleet: the server stand-in does not listen\n");
    std::filesystem::remove_all(top);
    return 1;
  }
  std::printf("fleet: %d outboxes (an incident and an alarm each), collector down %d s, retries from %.2f s "
              "doubling to %.0f s\n",
              o.outboxes, o.down_s, static_cast<double>(o.retry.first_ms) / 1000,
              static_cast<double>(o.retry.max_ms) / 1000);
  std::fflush(stdout);
  std::map<bool, Result> res;
  for (const bool jitter : {false, true}) res[jitter] = round(o, jitter, top + (jitter ? "/jitter" : "/steady"));
  server.stop();
  std::filesystem::remove_all(top);
  std::printf("%-44s %12s %12s\n", "", "no jitter", "jitter");
  std::printf("%-44s %11.1fs %11.1fs\n", "all delivered, from the collector's return", res[false].all_delivered_s,
              res[true].all_delivered_s);
  std::printf("%-44s %11.1fs %11.1fs\n", "half delivered, from the collector's return", res[false].half_delivered_s,
              res[true].half_delivered_s);
  std::printf("%-44s %12d %12d\n", "peak new connections per second", res[false].peak_per_s, res[true].peak_per_s);
  std::printf("%-44s %12d %12d\n", "peak new connections per 100 ms", res[false].peak_per_100ms,
              res[true].peak_per_100ms);
  std::printf("%-44s %12zu %12zu\n", "tries while it was down", res[false].tries_down, res[true].tries_down);
  std::printf("%-44s %12zu %12zu\n", "tries after its return", res[false].tries_back, res[true].tries_back);
  int rc = 0;
  for (const bool jitter : {false, true})
    if (!res[jitter].ok) {
      std::fprintf(stderr, "bench_fleet: %s: %s\n", jitter ? "jitter" : "no jitter", res[jitter].why.c_str());
      rc = 1;
    }
  return rc;
}
