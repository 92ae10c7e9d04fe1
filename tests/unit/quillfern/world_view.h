// The utility library's tests run on the simulated world; this is their short way to it:
// a settable clock, the registry behind the store's back, temp folders, and the log lines.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sim/sim_world.h"

namespace qftest {

class WorldView {
 public:
  // The installed world's view (set up by the test main).
  static WorldView& get();

  std::string exe_dir() { return w().exe_dir(); }
  std::string windows_dir() { return w().windows_dir(); }
  std::string log_dir() { return w().log_dir(); }
  std::string data_dir() { return w().data_dir(); }

  // A fresh, empty folder under the world's root.
  std::string fresh_dir(const std::string& tag);

  // The wall clock: "os.now = ms" sets it.
  struct Clock {
    Clock& operator=(std::int64_t ms) {
      pal::sim::World::get().set_time_ms(ms);
      return *this;
    }
    operator std::int64_t() const { return pal::sim::World::get().time_ms(); }
  } now;

  std::vector<std::pair<std::string, std::string>> log_lines();  // (log name, text)
  void clear_log_lines() { w().clear_records(); }

  // Registry behind the store's back.
  void reg_put(const std::string& key, const std::string& name, const std::string& value) {
    w().reg_preset(key, name, value);
  }
  bool reg_peek(const std::string& key, const std::string& name, std::string& value) {
    return w().reg_value(key, name, value);
  }
  // "reg_set_fails = true": every registry write is refused until set false.
  struct SetFails {
    SetFails& operator=(bool fail) {
      auto& world = pal::sim::World::get();
      world.faults().clear_call("reg_*");
      if (fail) world.faults().fail("reg_set");
      return *this;
    }
  } reg_set_fails;

  std::vector<std::pair<std::string, std::string>> process_runs();  // (cmd line, workdir)

 private:
  static pal::sim::World& w() { return pal::sim::World::get(); }
  int dir_seq_ = 0;
};

// Reads a whole file; empty when missing.
std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
// Lines of a text file, without the newlines.
std::vector<std::string> file_lines(const std::string& path);

}  // namespace qftest
