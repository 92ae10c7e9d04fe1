// How long the plug-in's report_to_core takes now that the core writes the report to its
// outbox (one synced SQLite transaction) instead of waiting on the management server, against
// the bare limit: an append of the very same bytes and one fdatasync. At each outbox size the
// outbox is filled to it, and the last rounds handovers before it is reached are taken in turns
// with the bare append; prints the median and spread of each and the ratio of the medians.
//
//   bench_handover [--rounds N] [--sizes A,B,...] [--dir FOLDER] [--smoke] [--help]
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

constexpr const char* kUsage =
    "usage: bench_handover [--rounds N] [--sizes A,B,...] [--dir FOLDER] [--smoke]\n"
    "  --rounds N     handovers timed at each size: the last N before the outbox holds that many (default 100)\n"
    "  --sizes A,...  outbox sizes, in entries (default 200,1000,10000)\n"
    "  --dir FOLDER   where the outbox and the bare file go (default: a fresh temporary folder)\n"
    "  --smoke        one short round (sizes 20, 1 round), to see that it runs\n";

int usage_error(const std::string& what) { return bench::refuse("bench_handover", what, kUsage); }

bool parse_sizes(const std::string& text, std::vector<int>& out) {
  out.clear();
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    int size = 0;
    if (!bench::parse_count(text.substr(at, comma - at).c_str(), 1, 9999999, &size)) return false;
    out.push_back(size);
    at = comma + 1;
  }
  return !out.empty();
}

struct SizeResult {
  Stats ours, bare;
};

// Fills a fresh outbox in dir to size entries; the last rounds handovers are timed in turns
// with the bare append. false when the core refused one.
bool run_size(const std::string& dir, int size, int rounds, SizeResult& res, size_t& report_bytes) {
  corvane::AgentConfig cfg;
  cfg.sinks.outbox_max_entries = size + 10;
  cfg.sinks.outbox_max_bytes = std::int64_t{1} << 40;
  corvane::AlarmCenter alarms(60000);
  corvane::AgentHost host(cfg, alarms, [](const std::string&) {}, [] { return std::int64_t{0}; });
  std::vector<std::unique_ptr<corvane::ReportSink>> sinks;
  sinks.push_back(std::make_unique<Away>());
  std::string why;
  if (!host.open_outbox(dir + "/outbox.db", std::move(sinks), &why)) {
    std::fprintf(stderr, "bench_handover: %s\n", why.c_str());
    return false;
  }
  UnauthorizedAccessReport_Local r;
  r.mstr_pid = HString("office-default");
  r.mi_function = 0x8000;
  r.mstr_evidence = HString(std::string(4096, 'e').c_str());
  const std::vector<UnauthorizedAccessReport_Local> report = {r};
  const std::string bytes =
      corvane::report_json("HostSecurity", "UnauthAccess", 0, {}, {{"office-default", "", std::string(4096, 'e')}});
  report_bytes = bytes.size();
  const int fd = ::open((dir + "/bare").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<double> ours, bare;
  const int timed_from = std::max(0, size - rounds);
  for (int i = 0; i < size; ++i) {
    auto t0 = clock_type::now();
    int status = -1;
    host.report_to_core("HostSecurity", "UnauthAccess", report, 0, status);
    const double took = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    if (status != 0) {
      std::fprintf(stderr, "bench_handover: the core refused report %d\n", i);
      ::close(fd);
      return false;
    }
    if (i < timed_from) continue;
    ours.push_back(took);
    t0 = clock_type::now();
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fdatasync(fd) != 0) {
      ::close(fd);
      return false;
    }
    bare.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  ::close(fd);
  res.ours = stats(ours);
  res.bare = stats(bare);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  std::vector<int> sizes = {200, 1000, 10000};
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      return bench::help(kUsage);
    } else if (a == "--smoke") {
      sizes = {20};
      rounds = 1;
    } else if (a == "--rounds" && has_value) {
      const std::string v = argv[++i];
      if (!bench::parse_count(v.c_str(), 1, 9999999, &rounds))
        return usage_error("--rounds takes a whole number of at least 1, not \"" + v + "\"");
    } else if (a == "--sizes" && has_value) {
      if (!parse_sizes(argv[++i], sizes)) return usage_error(std::string("--sizes takes sizes like 200,1000, not \"") + argv[i] + "\"");
    } else if (a == "--dir" && has_value) {
      dir = argv[++i];
    } else {
      return usage_error(has_value || a.rfind("--", 0) != 0 || (a != "--rounds" && a != "--sizes" && a != "--dir")
                             ? "unknown option \"" + a + "\""
                             : a + " needs a value");
    }
  }
  const bool own = dir.empty();
  if (own) {
    std::string t = (std::filesystem::temp_directory_path() / "bench-handover-XXXXXX").string();
    if (!::mkdtemp(t.data())) return 1;
    dir = t;
  }
  std::printf("handover of a report into the outbox against append + fdatasync, in %s\n", dir.c_str());
  std::printf("  the last %d handover(s) before the outbox holds each size; medians in ms (lowest .. highest)\n", rounds);
  std::printf("  %8s  %-28s  %-28s  %s\n", "entries", "report_to_core (outbox)", "append + fdatasync", "ratio");
  int code = 0;
  for (int size : sizes) {
    const std::string sub = dir + "/size-" + std::to_string(size);
    std::filesystem::create_directories(sub);
    SizeResult r{};
    size_t report_bytes = 0;
    if (!run_size(sub, size, rounds, r, report_bytes)) {
      code = 1;
      break;
    }
    char ours[64], bare[64];
    std::snprintf(ours, sizeof ours, "%.3f (%.3f .. %.3f)", r.ours.median, r.ours.low, r.ours.high);
    std::snprintf(bare, sizeof bare, "%.3f (%.3f .. %.3f)", r.bare.median, r.bare.low, r.bare.high);
    std::printf("  %8d  %-28s  %-28s  %.2f   (reports of %zu bytes)\n", size, ours, bare,
                r.bare.median > 0 ? r.ours.median / r.bare.median : 0.0, report_bytes);
    std::fflush(stdout);
    std::filesystem::remove_all(sub);
  }
  if (own) std::filesystem::remove_all(dir);
  return code;
}
