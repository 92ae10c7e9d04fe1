// Rewriting a full incident queue (500 reports of one record, about 4 KiB of evidence each:
// 2 MB; and with 32 KiB each: 16 MB) through the archive, against a bare write + fsync +
// rename + fsync of the folder of the very same bytes, the two taken in turns in one run.
// Prints the median and the spread of each and the ratio, at each size.
//
//   bench_archive [--sizes MB,MB] [--rounds N] [--dir FOLDER] [--smoke]
//
// --smoke is one round at 2 MB, to show in the test run that the benchmark still works.
// FOLDER (default: a fresh folder under the system's temporary folder) must be on the disk
// whose speed is of interest; on tmpfs fsync costs nothing and the ratio means little.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audit/HArchiveNodeVector.h"
#include "audit/HAuditArchive.h"
#include "bench/bench_args.h"
#include "platform/HArchive.h"
#include "platform/HDataCenter.h"
#include "runtime/os/linux/os_linux.h"
#include "runtime/os/portable_fs.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

struct Stats {
  double median, low, high;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

std::vector<std::vector<UnauthorizedAccessReport_Local>> full_queue(std::size_t evidence_units) {
  std::vector<std::vector<UnauthorizedAccessReport_Local>> queue;
  for (int i = 0; i < 500; ++i) {
    UnauthorizedAccessReport_Local rec;
    rec.mstr_pid = HString("policy-" + std::to_string(1000 + i));
    rec.mi_function = 0x8000;
    rec.mi_time = 1766000000 + i;
    rec.mb_flag = true;
    // Two bytes in the archive for each UTF-16 unit of evidence.
    std::string evidence = "ping 198.18.0." + std::to_string(i % 250) + " answered; ";
    while (evidence.size() < evidence_units) evidence += "reply from 198.18.0.9 bytes=32 time<1ms TTL=64; ";
    evidence.resize(evidence_units);
    rec.mstr_evidence = HString(evidence);
    rec.mi_offline = i % 2;
    queue.push_back({rec});
  }
  return queue;
}

// The manager's own rewrite: report count, each report, commit. built_ms (when given) gets
// the time until the commit: the image built in the archive's room.
bool archive_rewrite(HArchiveFile& file,
                     std::vector<std::vector<UnauthorizedAccessReport_Local>>& queue,
                     double* built_ms = nullptr) {
  const auto t0 = clock_type::now();
  if (file.prepare_write() != 0) return false;
  file.write_basic(static_cast<int>(queue.size()));
  for (auto& report : queue) write_node_vector(file, report);
  if (built_ms) *built_ms = ms_since(t0);
  return file.commit_write() == 0;
}

// What any durable replace costs: the one atomic write (the bytes written and synced, renamed
// over the old file, the folder synced so that the rename itself survives a power cut) of the
// same bytes, without the archive around it.
pal::fs::Replaced bare_rewrite(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return pal::fs::atomic_replace(path, {{bytes.data(), bytes.size()}});
}

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::vector<std::uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// Removes the benchmark's own folder however the run ends.
struct OwnFolder {
  std::string path;
  ~OwnFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One size: the rewrite through the archive beside the bare one, in turns. 0, or 1 when
// one failed.
int measure(int megabytes, int rounds, const std::string& dir) {
  auto queue = full_queue(static_cast<std::size_t>(megabytes) * 1000);
  HArchiveFile file;
  const std::string ours_path = dir + "/" + kAuditArchiveFile;
  file.set_name(HString(ours_path));
  file.set_version(kAuditArchiveVersion);
  if (!archive_rewrite(file, queue)) {
    std::fprintf(stderr, "bench_archive: cannot write %s: %s\n", ours_path.c_str(), file.last_error().c_str());
    return 1;
  }
  const std::vector<std::uint8_t> bytes = slurp(ours_path);
  const std::string bare_path = dir + "/bare";

  // Where our time goes, apart from the disk: building the image in a fresh in-memory
  // archive (no size known beforehand), and the file form (the checksum and one copy).
  std::vector<double> build, encode;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock_type::now();
    HArchiveMem mem;
    mem.begin_write();
    mem.write_basic(static_cast<int>(queue.size()));
    for (auto& report : queue) write_node_vector(mem, report);
    mem.end();
    build.push_back(ms_since(t0));
    t0 = clock_type::now();
    volatile std::size_t n = HArchiveFile::encode_file(kAuditArchiveVersion, mem.image()).size();
    (void)n;
    encode.push_back(ms_since(t0));
  }

  std::vector<double> ours, bare, built;
  // Which goes first turns from round to round: the one after the other's sync meets a
  // journal that is still busy.
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      auto t0 = clock_type::now();
      if ((r + k) % 2 == 0) {
        double b = 0;
        if (!archive_rewrite(file, queue, &b)) return 1;
        ours.push_back(ms_since(t0));
        built.push_back(b);
      } else {
        if (const pal::fs::Replaced done = bare_rewrite(bare_path, bytes); !done) {
          std::fprintf(stderr, "bench_archive: the bare rewrite: %s\n", done.why().c_str());
          return 1;
        }
        bare.push_back(ms_since(t0));
      }
    }
  }
  const bool same = slurp(ours_path) == bytes;

  std::vector<double> ratio;
  for (int r = 0; r < rounds; ++r) ratio.push_back(ours[r] / bare[r]);
  Stats o = stats(ours), b = stats(bare), q = stats(ratio);
  std::printf("archive rewrite, %zu reports, %zu bytes, %d rounds, in %s\n", queue.size(), bytes.size(),
              rounds, dir.c_str());
  std::printf("  ours %8.2f ms (%.2f..%.2f)   bare write+fsync+rename+folder fsync %8.2f ms (%.2f..%.2f)\n"
              "  ratio %.2f (per round %.2f, %.2f..%.2f; goal: at most 1.2)\n",
              o.median, o.low, o.high, b.median, b.low, b.high, o.median / b.median, q.median,
              q.low, q.high);
  std::printf("  of ours: the image built in the archive's room %.2f ms (median); apart: building it\n"
              "  afresh %.2f ms, checksum and file form %.2f ms (medians)\n",
              stats(built).median, stats(build).median, stats(encode).median);
  std::fflush(stdout);
  if (!same) {
    std::fprintf(stderr, "bench_archive: the archive's bytes changed between rounds\n");
    return 1;
  }
  ::unlink(ours_path.c_str());
  ::unlink(bare_path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: bench_archive [--sizes MB,MB] [--rounds N] [--dir FOLDER] [--smoke]\n"
      "  --sizes MB,.. queue images of about these megabytes, 1 to 256 (default 2,16)\n"
      "  --rounds N    rounds of each rewrite (default 25)\n"
      "  --dir FOLDER  where the files are written (default: a fresh temporary folder)\n"
      "  --smoke       one round at 2 MB, to show that the benchmark still works\n";
  int rounds = 25;
  std::vector<int> sizes = {2, 16};
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return bench::help(kUsage);
    if (a == "--rounds" && i + 1 < argc) {
      if (!bench::parse_count(argv[++i], 1, 100000, &rounds))
        return bench::refuse("bench_archive", "--rounds wants a whole number from 1", kUsage);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (std::size_t p = 0; p <= list.size();) {
        std::size_t e = list.find(',', p);
        if (e == std::string::npos) e = list.size();
        int mb = 0;
        if (!bench::parse_count(list.substr(p, e - p).c_str(), 1, 256, &mb))
          return bench::refuse("bench_archive", "--sizes wants megabytes from 1 to 256: " + list, kUsage);
        sizes.push_back(mb);
        p = e + 1;
      }
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--smoke") {
      rounds = 1;
      sizes = {2};
    } else {
      return bench::refuse("bench_archive", "unknown option or missing value: " + a, kUsage);
    }
  }
  OwnFolder own;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_archive.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("bench_archive: mkdtemp");
      return 2;
    }
    dir = own.path = tmpl;
  }
  // The archive asks the machine (through the Os) before it writes, as in the agent.
  pal::LinuxOsConfig cfg;
  cfg.exe_dir = cfg.windows_dir = cfg.log_dir = cfg.data_dir = dir;
  cfg.registry_path = dir + "/registry.db";
  pal::install_os(pal::make_linux_os(cfg).release());
  int worst = 0;
  for (int mb : sizes) worst = std::max(worst, measure(mb, rounds, dir));
  return worst;
}
