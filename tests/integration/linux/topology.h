// A client behind a gateway, each in a namespace of its own, joined by a veth pair:
//   client eth0 198.18.0.2/24 --- gateway eth0 198.18.0.1/24 (hardware address kGatewayMac)
// The client's default route points at the gateway; the gateway has no route anywhere.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/os/linux/os_linux.h"
#include "tests/integration/linux/netns.h"

namespace lab {

inline constexpr const char* kClientIp = "198.18.0.2";
inline constexpr const char* kGatewayIp = "198.18.0.1";
inline constexpr const char* kNobodyIp = "198.18.0.77";
inline constexpr const char* kGatewayMac = "02:00:5E:10:00:01";

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = Lab::unavailable();
    if (!why.empty()) GTEST_SKIP() << "network namespace test skipped: " << why;
  }
  // Two namespaces as drawn above; false (with a test failure) when they cannot be built.
  bool build_pair() {
    client_ = lab_.add("cli");
    gateway_ = lab_.add("gw");
    bool ok = !client_.empty() && !gateway_.empty() &&
              lab_.ip(client_, {"link", "add", "eth0", "type", "veth", "peer", "name", "eth0",
                                "netns", gateway_}) &&
              lab_.ip(gateway_, {"link", "set", "eth0", "address", kGatewayMac}) &&
              lab_.ip(client_, {"addr", "add", std::string(kClientIp) + "/24", "dev", "eth0"}) &&
              lab_.ip(gateway_, {"addr", "add", std::string(kGatewayIp) + "/24", "dev", "eth0"});
    for (const std::string& ns : {client_, gateway_}) {
      ok = ok && lab_.ip(ns, {"link", "set", "lo", "up"}) &&
           lab_.ip(ns, {"link", "set", "eth0", "up"});
    }
    ok = ok && lab_.ip(client_, {"route", "add", "default", "via", kGatewayIp, "dev", "eth0",
                                 "metric", "10"});
    EXPECT_TRUE(ok) << "could not build the client/gateway namespaces";
    return ok;
  }

  Lab lab_;
  std::string client_;
  std::string gateway_;
};

}  // namespace lab
