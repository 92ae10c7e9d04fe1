// The IP drop against a bare nft batch of the very same change, in a network namespace made
// for the run, taken in turns:
//   ours  the host's drop and release (corvane::nft_block, nft_release) on the tables made
//         at the start (nft_prepare): the gate's element switched;
//   bare  the same switch as one batch through a fresh libnftables context, as `nft -f`
//         runs it;
//   anew  the tables made anew with the drop and removed for the release, through a fresh
//         context: what each drop cost when it made its table.
// For each: when the change is in force (the first line `nft monitor` prints for it: the
// kernel reports at its commit) and when the call returns to its caller (the probe thread,
// for a drop). Prints the median and the spread (lowest..highest) of each.
//
//   bench_drop [--rounds N] [--smoke]
//
// Needs root; nothing leaves the namespace: its only link is loopback.
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "runtime/agenthost/protection/drop.h"
#include "tests/integration/linux/netns.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::uint32_t kMark = 0x4356;

double ms(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stats {
  double median, low, high;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// `nft monitor` in the calling namespace; the arrival time of each line it prints.
class Monitor {
 public:
  bool start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      execl("/usr/sbin/nft", "nft", "monitor", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return false;
    }
    fd_ = fds[0];
    reader_ = std::thread([this] { read_lines(); });
    return true;
  }
  ~Monitor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Forgets the lines seen so far.
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }
  // When the first line after the last clear() came; false when none within timeout_ms.
  bool first(clock_type::time_point& at, int timeout_ms) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return !seen_.empty(); })) return false;
    at = seen_.front();
    return true;
  }
  // Waits until the monitor has printed the lines of one change (a batch of several).
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

 private:
  void read_lines() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      const auto now = clock_type::now();
      std::lock_guard<std::mutex> lk(mu_);
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n') seen_.push_back(now);
      cv_.notify_all();
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<clock_type::time_point> seen_;
};

// The bare batch: a fresh context, the text, the context freed, as one `nft -f` does it.
int bare_batch(const std::string& text) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return -1;
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const int rc = nft_run_cmd_from_buffer(ctx, text.c_str());
  nft_ctx_free(ctx);
  return rc;
}

struct Column {
  std::vector<double> in_force, returns;
};

// One change: in force at the monitor's first line, returned when fn returned.
bool take(Monitor& mon, Column& col, const std::function<int()>& fn) {
  mon.clear();
  const auto t0 = clock_type::now();
  if (fn() != 0) return false;
  const auto t1 = clock_type::now();
  clock_type::time_point seen;
  if (!mon.first(seen, 2000)) return false;
  col.in_force.push_back(ms(t0, seen));
  col.returns.push_back(ms(t0, t1));
  mon.settle();
  return true;
}

std::string line(const char* name, const Column& c) {
  const Stats f = stats(c.in_force), r = stats(c.returns);
  std::vector<double> tail;
  for (std::size_t i = 0; i < c.returns.size(); ++i) tail.push_back(c.returns[i] - c.in_force[i]);
  const Stats t = stats(tail);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "    %-5s in force %6.2f (%.2f..%.2f)  returns %6.2f (%.2f..%.2f)  returns after in force %6.2f "
                "(%.2f..%.2f)\n",
                name, f.median, f.low, f.high, r.median, r.low, r.high, t.median, t.low, t.high);
  return buf;
}

std::string measure(int rounds) {
  Monitor mon;
  if (!mon.start()) return "error: nft monitor cannot be started";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it listens before the first change
  const std::string t = corvane::kBlockTable;
  std::string err;
  if (corvane::nft_prepare(kMark, &err) != 0) return "error: the tables cannot be made: " + err;
  const std::string bare_block = corvane::gate_batch(28800, true);
  const std::string bare_release = corvane::gate_batch(0, true);
  const std::string anew_block = corvane::block_ruleset(28800, kMark);
  const std::string anew_release = "table inet " + t + "\ndelete table inet " + t + "\ntable bridge " + t +
                                   "\ndelete table bridge " + t + "\n";
  Column ours_block, ours_release, bare_b, bare_r, anew_b, anew_r;
  auto ours_drop = [] { return corvane::nft_block(28800, kMark); };
  auto ours_lift = [] { return corvane::nft_release(); };
  auto bare_drop = [&] { return bare_batch(bare_block); };
  auto bare_lift = [&] { return bare_batch(bare_release); };
  for (int r = 0; r < rounds; ++r) {
    if (!take(mon, anew_b, [&] { return bare_batch(anew_block); }) ||
        !take(mon, anew_r, [&] { return bare_batch(anew_release); }))
      return "error: the drop made anew failed";
    if (corvane::nft_prepare(kMark, &err) != 0) return "error: the tables cannot be made again: " + err;
    mon.settle();
    // In turns, the first of the round changing from round to round.
    const bool ours_first = r % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool ours = (k == 0) == ours_first;
      if (!take(mon, ours ? ours_block : bare_b, ours ? std::function<int()>(ours_drop) : bare_drop))
        return std::string("error: the ") + (ours ? "host's" : "bare") + " drop failed";
      if (!take(mon, ours ? ours_release : bare_r, ours ? std::function<int()>(ours_lift) : bare_lift))
        return std::string("error: the ") + (ours ? "host's" : "bare") + " release failed";
    }
  }
  char head[160];
  std::snprintf(head, sizeof head, "IP drop, %d rounds, ms median (low..high) from the call:\n", rounds);
  return std::string(head) + "  drop\n" + line("ours", ours_block) + line("bare", bare_b) + line("anew", anew_b) +
         "  release\n" + line("ours", ours_release) + line("bare", bare_r) + line("anew", anew_r) +
         "  goals: ours returns as the drop is in force (the probe thread goes on), a release within 10 ms";
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: bench_drop [--rounds N] [--smoke]\n"
      "  --rounds N    rounds of each, 1 to 500 (default 15)\n"
      "  --smoke       one round, to show that the benchmark still works\n";
  int rounds = 15;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return bench::help(kUsage);
    if (a == "--smoke") {
      smoke = true;
      rounds = 1;
    } else if (a == "--rounds" && i + 1 < argc) {
      if (!bench::parse_count(argv[++i], 1, 500, &rounds))
        return bench::refuse("bench_drop", "--rounds wants a whole number from 1 to 500", kUsage);
    } else {
      return bench::refuse("bench_drop", "unknown option or missing value: " + a, kUsage);
    }
  }
  const std::string why = lab::Lab::unavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_drop: %s\n", why.c_str());
    return smoke ? 77 : 2;  // 77: the test run's "skipped"
  }
  lab::Lab lab;
  const std::string ns = lab.add("drop");
  if (ns.empty() || !lab.ip(ns, {"link", "set", "lo", "up"})) {
    std::fprintf(stderr, "bench_drop: cannot make a namespace\n");
    return 2;
  }
  auto out = lab::in_ns(ns, [rounds] { return measure(rounds); }, 600000);
  std::printf("%s\n", out ? out->c_str() : "error: the measuring child failed");
  return !out || out->rfind("error", 0) == 0 ? 1 : 0;
}
