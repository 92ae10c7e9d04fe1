// The device tool's enable lines, read and checked against the kernel's listing: what the
// tool says is back counts only when the kernel lists it. Only loopback is looked at (a
// listing changes nothing), and the other entries name lab addresses no machine has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/agenthost/protection/link_check.h"

namespace {

TEST(LinkCheck, EachLineOfTheToolIsCheckedAgainstTheKernel) {
  struct Case {
    const char* tool_line;
    const char* said;  // nullptr: not an entry
  };
  const Case cases[] = {
      {"enabled lo", "link lo: up"},
      {"left vx9 down, as it was", "link vx9: left down, as it was before the block"},
      {"put back address 127.0.0.1/8 dev lo", "address 127.0.0.1/8 dev lo: back"},
      {"already there: address 127.0.0.1/8 dev lo", "address 127.0.0.1/8 dev lo: back"},
      {"put back route 198.18.250.0/24 via 198.18.251.1 dev lo",
       "route 198.18.250.0/24 via 198.18.251.1 dev lo: not back (put back, but gone again)"},
      {"already there: route 198.18.250.0/24 via 198.18.251.1 dev lo",
       "route 198.18.250.0/24 via 198.18.251.1 dev lo: not back (another one holds its place)"},
      {"Torvane: cannot put back route default via 198.18.251.1 dev eth9: No route to host",
       "route default via 198.18.251.1 dev eth9: not back (No route to host)"},
      {"Torvane: cannot put back address 2001:db8::1/64 dev usb0: usb0 is gone",
       "address 2001:db8::1/64 dev usb0: not back (usb0 is gone)"},
      {"Torvane: enable eth9: Operation not permitted", "link eth9: not back (Operation not permitted)"},
      {"disabled eth0", nullptr},
      {"Torvane: listing links: Operation not permitted", nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<corvane::RestoredEntry> got = corvane::checked_restore(std::string(c.tool_line) + "\n");
    if (!c.said) {
      EXPECT_TRUE(got.empty()) << c.tool_line;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.tool_line;
    EXPECT_EQ(corvane::restored_line(got[0]), c.said) << c.tool_line;
  }
}

}  // namespace
