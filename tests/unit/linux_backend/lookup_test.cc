// Name look-ups of the probes: each waits at most its deadline, and a resolver that never
// answers holds no more than a few threads, however often it is asked.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/os/linux/linux_internal.h"

namespace {

namespace lo = pal::linux_os;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_release = false;
std::atomic<int> g_asked{0};

// Hangs until released (at most 10 s of real time), then answers 198.18.0.7.
bool stuck_resolver(const std::string&, bool, std::uint32_t& addr, std::string& canon) {
  ++g_asked;
  std::unique_lock<std::mutex> lock(g_mu);
  g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_release; });
  addr = inet_addr("198.18.0.7");
  canon = "host.office.lan";
  return true;
}

TEST(LookupTest, AHangingResolverHoldsAFewThreadsAndEachCallItsDeadline) {
  lo::set_resolver(stuck_resolver);
  std::uint32_t addr = 0;
  for (int i = 0; i < lo::kMaxLookupsInFlight + 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lo::resolve_ipv4("stuck" + std::to_string(i) + ".invalid", 50, addr)) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << i;
  }
  EXPECT_TRUE(lo::canonical_name("pc", 50).empty());
  EXPECT_EQ(g_asked.load(), lo::kMaxLookupsInFlight);
  EXPECT_EQ(lo::lookups_in_flight(), lo::kMaxLookupsInFlight);
  // A dotted address needs no look-up at all.
  EXPECT_TRUE(lo::resolve_ipv4("198.18.0.9", 50, addr));
  EXPECT_EQ(addr, inet_addr("198.18.0.9"));

  // Once the resolver answers, the threads are gone and look-ups work again.
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_release = true;
  }
  g_cv.notify_all();
  for (int i = 0; i < 500 && lo::lookups_in_flight() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lo::lookups_in_flight(), 0);
  EXPECT_TRUE(lo::resolve_ipv4("host", 2000, addr));
  EXPECT_EQ(addr, inet_addr("198.18.0.7"));
  EXPECT_EQ(lo::canonical_name("host", 2000), "host.office.lan");
  lo::set_resolver(nullptr);
}

}  // namespace
