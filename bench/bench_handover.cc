// How long the plug-in's report_to_core takes now that the core writes the report to its
// outbox (one synced SQLite transaction) instead of waiting on the management server, against
// the bare limit: an append of the very same bytes and one fdatasync. The two are taken in
// turns in one run; prints the median and spread of each and the ratio of the medians.
//
//   bench_handover [--rounds N] [--dir FOLDER] [--smoke]
//
// FOLDER (default: a fresh folder under the system's temporary folder) must be on the disk
// whose speed is of interest; on tmpfs a sync costs nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_host.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A destination that never answers: every report stays in the outbox, as while a server is away.
class Away : public corvane::ReportSink {
 public:
  std::string name() const override { return "away"; }
  size_t deliver(const std::vector<corvane::OutboxEntry>&, std::string* why) override {
    *why = "away";
    return 0;
  }
};

struct Stats {
  double median, low, high;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: bench_handover [--rounds N] [--dir FOLDER] [--smoke]\n"
      "  --rounds N    reports handed over, each beside a bare append (default 200)\n"
      "  --dir FOLDER  where the outbox is written (default: a fresh temporary folder)\n"
      "  --smoke       one round, to show that the benchmark still works\n";
  int rounds = 200;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return bench::help(kUsage);
    if (a == "--rounds" && i + 1 < argc) {
      if (!bench::parse_count(argv[++i], 1, 1000000, &rounds))
        return bench::refuse("bench_handover", "--rounds wants a whole number from 1", kUsage);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--smoke") {
      rounds = 1;
    } else {
      return bench::refuse("bench_handover", "unknown option or missing value: " + a, kUsage);
    }
  }
  const bool own = dir.empty();
  if (own) {
    std::string t = (std::filesystem::temp_directory_path() / "bench-handover-XXXXXX").string();
    if (!::mkdtemp(t.data())) return 1;
    dir = t;
  }
  corvane::AgentConfig cfg;
  cfg.sinks.outbox_max_entries = rounds + 10;
  corvane::AlarmCenter alarms(60000);
  corvane::AgentHost host(cfg, alarms, [](const std::string&) {}, [] { return std::int64_t{0}; });
  std::vector<std::unique_ptr<corvane::ReportSink>> sinks;
  sinks.push_back(std::make_unique<Away>());
  std::string why;
  if (!host.open_outbox(dir + "/outbox.db", std::move(sinks), &why)) {
    std::fprintf(stderr, "bench_handover: %s\n", why.c_str());
    return 1;
  }
  UnauthorizedAccessReport_Local r;
  r.mstr_pid = HString("office-default");
  r.mi_function = 0x8000;
  r.mstr_evidence = HString(std::string(4096, 'e').c_str());
  const std::vector<UnauthorizedAccessReport_Local> report = {r};
  const std::string bytes = corvane::report_json("HostSecurity", "UnauthAccess", 0, {}, {{"office-default", "", std::string(4096, 'e')}});
  const int fd = ::open((dir + "/bare").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<double> ours, bare;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock_type::now();
    int status = -1;
    host.report_to_core("HostSecurity", "UnauthAccess", report, 0, status);
    ours.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    if (status != 0) {
      std::fprintf(stderr, "bench_handover: the core refused report %d\n", i);
      return 1;
    }
    t0 = clock_type::now();
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fdatasync(fd) != 0) return 1;
    bare.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  ::close(fd);
  const Stats o = stats(ours), b = stats(bare);
  std::printf("handover of a report of %zu bytes, %d rounds, in %s\n", bytes.size(), rounds, dir.c_str());
  std::printf("  report_to_core (outbox)   median %8.3f ms  (%.3f .. %.3f)\n", o.median, o.low, o.high);
  std::printf("  append + fdatasync        median %8.3f ms  (%.3f .. %.3f)\n", b.median, b.low, b.high);
  std::printf("  ratio of the medians      %.2f\n", b.median > 0 ? o.median / b.median : 0.0);
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
