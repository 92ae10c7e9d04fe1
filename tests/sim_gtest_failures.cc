// The simulated world's failure reports as googletest failures of the running test: an
// object of every test program that links the world.
#include <gtest/gtest.h>

#include "runtime/sim/sim_world.h"

namespace {
const bool g_installed = [] {
  pal::sim::set_failure_reporter([](const std::string& what) { ADD_FAILURE() << what; });
  return true;
}();
}  // namespace
