#include "tests/unit/quillfern/world_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "runtime/os/portable_fs.h"

namespace qftest {

// The object is never deleted, so no destructor runs at exit.
WorldView& WorldView::get() {
  static WorldView* view = new WorldView();
  return *view;
}

// The counter keeps repeated tags apart: "files" twice gives t1_files, then t2_files.
std::string WorldView::fresh_dir(const std::string& tag) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::string d = w().data_dir() + "/t" + std::to_string(++dir_seq_) + "_" + tag;
  std::filesystem::create_directories(d);
  return d;
}

std::vector<std::pair<std::string, std::string>> WorldView::log_lines() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : w().log_lines()) out.emplace_back(l.log, l.text);
  return out;
}

std::vector<std::pair<std::string, std::string>> WorldView::process_runs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : w().process_runs()) out.emplace_back(r.cmd_line, r.workdir);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream closes on return, so the data can be read at once. The parent folder must exist.
void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// True for folders too.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace qftest

// Every test process gets its own world (and temp root) and a fixed time zone, so that
// the clock's texts do not depend on the machine.
int main(int argc, char** argv) {
  pal::fs::set_env("TZ", "UTC");
  ::tzset();
  testing::InitGoogleTest(&argc, argv);
  pal::sim::World::install();
  return RUN_ALL_TESTS();
}
