// What check says of the management server's address.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/agenthost/config/server_warning.h"

namespace {

TEST(PlainHttpWarning, OnlyForPlainHttpOffThisMachine) {
  struct Case {
    const char* url;
    bool warns;
  } cases[] = {
      {"", false},
      {"https://mgmt.example", false},
      {"http://127.0.0.1:8080/api", false},
      {"http://127.9.9.9", false},
      {"HTTP://LocalHost:81", false},
      {"http://[::1]:8080/", false},
      {"http://198.18.0.9", true},
      {"http://mgmt.example:8080/path", true},
      {"Http://[2001:db8::1]/", true},
      {"http://localhost.example/", true},
      {"http://127.0.0.1.example/", true},
  };
  for (const Case& c : cases) {
    const std::string w = corvane::plain_http_warning(c.url);
    // An empty string means no warning, so warns is compared with whether any text came back.
    EXPECT_EQ(!w.empty(), c.warns) << c.url << ": " << w;
    if (c.warns) {
      EXPECT_NE(w.find("use https://"), std::string::npos) << w;
    }
  }
}

}  // namespace
