/*
 * Implements the in-memory Os and the test program's main. Main creates a temporary root, installs
 * one FakeOs over it, runs the tests and then removes the folder. Code under test reaches the fake
 * through the pal::Os interface, while tests steer and inspect the same object through its extra
 * methods. The registry map, log record, process runs and folder counter are shared by all tests
 * in the process and guarded by one mutex; nothing resets them between tests.
 */
#include "tests/unit/quillfern/fake_os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qftest {
namespace {
// Set by main before the tests run; get() dereferences it unchecked, so it must not be called
// earlier, for instance from a static initializer.
FakeOs* g_fake = nullptr;
}

FakeOs::FakeOs(std::string root) : root_(std::move(root)) {
  std::filesystem::create_directories(exe_dir());
  std::filesystem::create_directories(data_dir());
}

FakeOs& FakeOs::get() { return *g_fake; }

// The thread is detached and nothing here waits for it, so whatever body refers to must outlive
// it.
void FakeOs::start_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

pal::ProcessResult FakeOs::run_process(const std::string& cmd_line, const std::string& workdir,
                                       std::uint32_t) {
  std::lock_guard<std::mutex> lock(m_);
  runs_.emplace_back(cmd_line, workdir);
  // The scripted result is not used up: later runs get it too until script_process replaces it.
  // The timeout is ignored.
  return next_run_;
}

pal::RegStatus FakeOs::reg_get(const std::string& key, const std::string& name, std::string& value) {
  std::lock_guard<std::mutex> lock(m_);
  // Misses count as well, so a test can tell a lookup from an answer out of a cache.
  ++reg_get_calls;
  auto it = reg_.find({key, name});
  if (it == reg_.end()) return pal::RegStatus::absent;
  value = it->second;
  return pal::RegStatus::found;
}

bool FakeOs::reg_set(const std::string& key, const std::string& name, const std::string& value) {
  // Refused before the map is touched, so the earlier value stays.
  if (reg_set_fails) return false;
  std::lock_guard<std::mutex> lock(m_);
  reg_[{key, name}] = value;
  return true;
}

pal::RegStatus FakeOs::reg_delete(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lock(m_);
  return reg_.erase({key, name}) > 0 ? pal::RegStatus::found : pal::RegStatus::absent;
}

pal::RegStatus FakeOs::reg_list(const std::string& key, std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(m_);
  names.clear();
  // The map is ordered by key and then name, so names come out sorted. A key without values looks
  // the same as an absent key.
  for (const auto& [k, v] : reg_)
    if (k.first == key) names.push_back(k.second);
  return names.empty() ? pal::RegStatus::absent : pal::RegStatus::found;
}

void FakeOs::on_log_line(const std::string& log_name, const std::string& line) {
  std::lock_guard<std::mutex> lock(m_);
  logs_.emplace_back(log_name, line);
}

std::string FakeOs::fresh_dir(const std::string& tag) {
  std::lock_guard<std::mutex> lock(m_);
  // The counter keeps folders apart when a tag repeats, as in t1_cut and t2_cut.
  std::string d = root_ + "/t" + std::to_string(++dir_seq_) + "_" + tag;
  std::filesystem::create_directories(d);
  return d;
}

std::vector<std::pair<std::string, std::string>> FakeOs::log_lines() {
  std::lock_guard<std::mutex> lock(m_);
  // Returns a copy made under the lock, so the caller can walk it while other threads still log.
  return logs_;
}

void FakeOs::clear_log_lines() {
  std::lock_guard<std::mutex> lock(m_);
  logs_.clear();
}

void FakeOs::reg_put(const std::string& key, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_);
  reg_[{key, name}] = value;
}

bool FakeOs::reg_peek(const std::string& key, const std::string& name, std::string& value) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = reg_.find({key, name});
  if (it == reg_.end()) return false;
  value = it->second;
  return true;
}

void FakeOs::script_process(pal::ProcessResult r) {
  std::lock_guard<std::mutex> lock(m_);
  next_run_ = r;
}

std::vector<std::pair<std::string, std::string>> FakeOs::process_runs() {
  std::lock_guard<std::mutex> lock(m_);
  return runs_;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // True for folders too, not just for regular files.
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

// Every test process gets its own temp root and a fixed time zone, so that the clock's
// texts do not depend on the machine.
int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  testing::InitGoogleTest(&argc, argv);
  char tmpl[] = "/tmp/quillfern_test_XXXXXX";
  // mkdtemp fills in the name in place, which is why tmpl is a writable array.
  if (!::mkdtemp(tmpl)) return 2;
  const std::string root = tmpl;
  // Never freed: the shared logger may be used until the process ends.
  qftest::g_fake = new qftest::FakeOs(root);
  pal::install_os(qftest::g_fake);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  // With an error code this overload does not throw on a file system error, so a failed cleanup
  // leaves the test result as it was.
  std::filesystem::remove_all(root, ec);
  return rc;
}
