// The connection-table snapshot against the kernel's own limit and against `ss -tuna`, on the
// same namespace, at 1,000, 10,000 and 100,000 sockets, taken in turns in one run:
//   bare      the four sock_diag dumps (TCP, TCP6, UDP, UDP6), every message received and
//             discarded: the least any listing can cost;
//   list      our socket listing (the Os's connection table);
//   snapshot  the connection-table library's snapshot (the listing and its UTF-16 records);
//   ss        `ss -tuna`, process start included.
// Prints the median and the spread of each, and list / bare, snapshot / bare, snapshot / ss.
// Needs root: the sockets live in a network namespace made for the run.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "platform/HNetStat.h"
#include "runtime/os/linux/linux_internal.h"
#include "runtime/os/linux/os_linux.h"
#include "tests/integration/linux/netns.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// CPU time of the calling thread: the dump runs in its system calls, so this is the work
// itself, less what other load on the machine adds to the wall clock.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Stats {
  double median, low, high;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The bare dump: the same four requests, the same buffers, nothing kept. Returns the number
// of sockets seen, -1 on failure.
long bare_dump() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  int rcv = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  static std::vector<char> buf(64 * 1024);
  long seen = 0;
  const std::pair<int, int> kinds[] = {
      {AF_INET, IPPROTO_TCP}, {AF_INET6, IPPROTO_TCP}, {AF_INET, IPPROTO_UDP}, {AF_INET6, IPPROTO_UDP}};
  unsigned seq = 0;
  for (const auto& [family, protocol] : kinds) {
    struct {
      nlmsghdr h;
      inet_diag_req_v2 r;
    } req{};
    req.h.nlmsg_len = sizeof(req);
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq;
    req.r.sdiag_family = static_cast<std::uint8_t>(family);
    req.r.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    req.r.idiag_states = ~0u;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
      close(fd);
      return -1;
    }
    bool done = false;
    while (!done) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        close(fd);
        return -1;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        ++seen;
      }
    }
  }
  close(fd);
  return seen;
}

// Half TCP listeners, half bound UDP sockets, on 127.0.k.1 so that ports never run out.
bool open_one(int i) {
  bool tcp = i % 2 == 0;
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int slot = i / 2;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(10000 + slot % 50000));
  a.sin_addr.s_addr = htonl((127u << 24) | (static_cast<unsigned>(slot / 50000) << 8) | 1u);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (tcp && listen(fd, 1) != 0)) {
    close(fd);
    return false;
  }
  return true;
}

std::string measure(int count, int rounds) {
  lab::SocketFarm farm;
  int opened = farm.start(count, 10000, open_one);
  if (opened != count) return "error: opened only " + std::to_string(opened);
  char dir[] = "/tmp/bench_connections.XXXXXX";
  if (!mkdtemp(dir)) return "error: no temporary folder";
  pal::LinuxOsConfig cfg;
  cfg.exe_dir = cfg.windows_dir = cfg.log_dir = cfg.data_dir = dir;
  cfg.registry_path = std::string(dir) + "/registry.db";
  pal::install_os(pal::make_linux_os(cfg).release());

  std::vector<double> bare, list, snap, ss, bare_cpu, list_cpu, snap_cpu;
  long bare_seen = 0;
  std::size_t listed = 0, nodes = 0, ss_lines = 0;
  // The three in-process columns, each timed in wall and CPU time.
  auto timed = [](std::vector<double>& wall, std::vector<double>& cpu, auto&& body) {
    auto t0 = clock_type::now();
    double c0 = cpu_ms();
    const bool ok = body();
    cpu.push_back(cpu_ms() - c0);
    wall.push_back(ms_since(t0));
    return ok;
  };
  auto run_bare = [&] {
    bare_seen = bare_dump();
    return bare_seen >= 0;
  };
  auto run_list = [&] {
    std::vector<pal::SocketEntry> entries;
    if (pal::linux_os::list_sockets(entries) != 0) return false;
    listed = entries.size();
    return true;
  };
  // A fresh table each time, as the plug-in takes its snapshots; its end counts too.
  auto run_snap = [&] {
    HNetStat table;
    if (table.snap() != 0) return false;
    nodes = table.mvt_node.size();
    return true;
  };
  for (int r = 0; r < rounds; ++r) {
    // The order turns from round to round: what runs first after ss meets colder caches.
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0:
          if (!timed(bare, bare_cpu, run_bare)) return "error: bare dump failed";
          break;
        case 1:
          if (!timed(list, list_cpu, run_list)) return "error: listing failed";
          break;
        default:
          if (!timed(snap, snap_cpu, run_snap)) return "error: snapshot failed";
      }
    }
    auto t0 = clock_type::now();
    auto out = lab::run({"ss", "-tuna"}, 120000);
    ss.push_back(ms_since(t0));
    if (!out) return "error: ss failed";
    ss_lines = static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n'));
  }
  rmdir(dir);
  // Ratios of each round too: the columns are taken in turns, so that load from elsewhere on
  // the machine falls on all four alike.
  std::vector<double> lb, nb, lbc, nbc;
  for (int r = 0; r < rounds; ++r) {
    lb.push_back(list[r] / bare[r]);
    nb.push_back(snap[r] / bare[r]);
    lbc.push_back(list_cpu[r] / bare_cpu[r]);
    nbc.push_back(snap_cpu[r] / bare_cpu[r]);
  }
  Stats b = stats(bare), l = stats(list), n = stats(snap), s = stats(ss), q = stats(lb), w = stats(nb);
  Stats bc = stats(bare_cpu), lc = stats(list_cpu), nc = stats(snap_cpu);
  char buf[1024];
  std::snprintf(buf, sizeof(buf),
                "%7d sockets (bare %ld, list %zu, snapshot %zu, ss %zu), %d rounds, ms median (low..high):\n"
                "    bare %.2f (%.2f..%.2f)  list %.2f (%.2f..%.2f)  snapshot %.2f (%.2f..%.2f)  ss %.2f (%.2f..%.2f)\n"
                "    list/bare %.2f (per round %.2f, %.2f..%.2f)  snapshot/bare %.2f (per round %.2f, %.2f..%.2f)  snapshot/ss %.2f\n"
                "    CPU time, ms median: bare %.2f  list %.2f  snapshot %.2f;  list/bare %.2f (per round %.2f)  "
                "snapshot/bare %.2f (per round %.2f)",
                count, bare_seen, listed, nodes, ss_lines ? ss_lines - 1 : 0, rounds, b.median, b.low,
                b.high, l.median, l.low, l.high, n.median, n.low, n.high, s.median, s.low, s.high,
                l.median / b.median, q.median, q.low, q.high, n.median / b.median, w.median, w.low,
                w.high, n.median / s.median, bc.median, lc.median, nc.median, lc.median / bc.median,
                stats(lbc).median, nc.median / bc.median, stats(nbc).median);
  return buf;
}

}  // namespace

// bench_connections [--sizes N,N,...] [--rounds N] [--smoke]: the default sizes are 1,000,
// 10,000 and 100,000 sockets in 61, 41 and 21 rounds; --rounds gives every size that many;
// --smoke is one round of 200 sockets, to show in the test run that the benchmark still works.
int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: bench_connections [--sizes N,N,...] [--rounds N] [--smoke]\n"
      "  --sizes N,... socket counts, 1 to 200000 (default 1000,10000,100000 in 61, 41, 21 rounds)\n"
      "  --rounds N    rounds at every size\n"
      "  --smoke       one round of 200 sockets, to show that the benchmark still works\n";
  std::vector<std::pair<int, int>> sizes = {{1000, 61}, {10000, 41}, {100000, 21}};
  int rounds = 0;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return bench::help(kUsage);
    if (a == "--smoke") {
      smoke = true;
      sizes = {{200, 1}};
    } else if (a == "--rounds" && i + 1 < argc) {
      if (!bench::parse_count(argv[++i], 1, 10000, &rounds))
        return bench::refuse("bench_connections", "--rounds wants a whole number from 1", kUsage);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) {
        int count = 0;
        if (!bench::parse_count(n.c_str(), 1, 200000, &count))
          return bench::refuse("bench_connections", "--sizes wants counts from 1 to 200000: " + n, kUsage);
        sizes.emplace_back(count, 21);
      }
      if (sizes.empty()) return bench::refuse("bench_connections", "--sizes is empty", kUsage);
    } else {
      return bench::refuse("bench_connections", "unknown option or missing value: " + a, kUsage);
    }
  }
  if (rounds)
    for (auto& s : sizes) s.second = rounds;
  std::string why = lab::Lab::unavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_connections: %s\n", why.c_str());
    return smoke ? 77 : 2;  // 77: the test run's "skipped"
  }
  int worst = 0;
  for (const auto& [count, r] : sizes) {
    lab::Lab lab;
    std::string ns = lab.add("bench");
    if (ns.empty() || !lab.ip(ns, {"link", "set", "lo", "up"})) {
      std::fprintf(stderr, "bench_connections: cannot make a namespace\n");
      return 2;
    }
    int c = count;
    int n = r;
    auto line = lab::in_ns(ns, [c, n] { return measure(c, n); }, 600000);
    std::printf("%s\n", line ? line->c_str() : "error: the measuring child failed");
    std::fflush(stdout);
    if (!line || line->rfind("error", 0) == 0) worst = 1;
  }
  return worst;
}
