// Helpers shared by the audit tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/HArchive.h"
#include "platform/HDataCenter.h"
#include "runtime/sim/sim_world.h"

namespace audit_test {

using Rec = UnauthorizedAccessReport_Local;
using Report = std::vector<Rec>;
using Strings = std::vector<std::string>;

// The stamp stays 0 until a manager queues the report. mstr_user and mi_level keep their defaults.
inline Rec make_rec(const std::string& evidence, const std::string& pid = "P1", int offline = 0) {
  Rec r;
  r.mstr_pid = HString(pid);
  r.mi_function = 0x8000;
  r.mi_time = 0;
  r.mb_flag = true;
  r.mstr_evidence = HString(evidence);
  r.mi_offline = offline;
  return r;
}

inline Report one(const std::string& evidence) { return Report{make_rec(evidence)}; }

// Whole shared-log lines (head included) of one module.
inline Strings module_lines(const std::string& module) {
  Strings out;
  // The colon closes the module name, so a module whose name only begins the same way does not
  // match.
  const std::string head = "[2][" + module + ":";
  for (const std::string& t : pal::sim::World::get().log_texts("Quillfern"))
    if (t.rfind(head, 0) == 0) out.push_back(t);
  return out;
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The first record's evidence of each report, "-" for an empty report.
template <class Queue>
Strings evidences(const Queue& queue) {
  Strings out;
  // front() on an empty vector is undefined, so the empty case is tested first.
  for (const Report& r : queue) out.push_back(r.empty() ? "-" : r.front().mstr_evidence.get_str());
  return out;
}

// Seconds of the simulated clock, cut to 32 bits like the record stamps: from 2147483648 on the
// value turns negative.
inline std::int32_t now_s() {
  return static_cast<std::int32_t>(pal::sim::World::get().time_ms() / 1000);
}

}  // namespace audit_test
