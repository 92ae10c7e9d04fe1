// The audit tests share one simulated world root with the second process that the
// restart test starts, so the root is fixed here before any world is built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/os/portable_fs.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  std::string made;
  if (!listing && std::getenv("PAL_SIM_ROOT") == nullptr) {
    made = pal::fs::make_temp_dir("pal_audit_");
    if (!made.empty()) pal::fs::set_env("PAL_SIM_ROOT", made.c_str());
  }
  const int rc = RUN_ALL_TESTS();
  if (!made.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return rc;
}
