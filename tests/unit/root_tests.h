// Test helper: what a test needing root may count on. Run by ctest as a user, such a test runs
// as the root of a user namespace of its own (tests/userns-root), which maps that one user only.
#pragma once

#include <unistd.h>

#include <cstdlib>

namespace corvane_test {

inline bool in_user_namespace() { return std::getenv("CORVANE_TEST_USERNS") != nullptr; }

}  // namespace corvane_test

// Skips unless root; the reason names the way to run it without real root.
#define CORVANE_NEED_ROOT(why)                                                                      \
  if (::geteuid() != 0)                                                                             \
  GTEST_SKIP() << "needs root: " << why                                                             \
               << " (run as root, or through ctest where user namespaces are allowed)"

// Skips unless other users exist to the test: real root, not a user namespace of one user.
#define CORVANE_NEED_OTHER_USERS(why)                                                               \
  if (::geteuid() != 0 || corvane_test::in_user_namespace())                                        \
  GTEST_SKIP() << "needs real root: " << why << " (a user namespace maps one user only)"
