#include <atomic>

#include "probe_fixture.h"
#include "probes/HTestNetCommBytes.h"

using namespace probe_test;

namespace {

class NetCommBytesTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    Policy p;  // "no" kind: every enforcement shows as one evidence snapshot
    set_policy(p);
  }
};

TEST_F(NetCommBytesTest, DisarmBeforeFirstArmingStartsNoThread) {
  HTestNetCommBytes* probe = HTestNetCommBytes::ins();
  EXPECT_EQ(probe->set_active(false), 0);
  advance_to(5000);
  EXPECT_FALSE(probe->mb_started.load());
  EXPECT_EQ(world().live_threads(), 0);
  EXPECT_EQ(count_lines("HTestNetCommBytes run start"), 0);
}

TEST_F(NetCommBytesTest, ArmingStartsOneThreadOnly) {
  HTestNetCommBytes* probe = HTestNetCommBytes::ins();
  world().set_in_receives(10);
  EXPECT_EQ(probe->set_active(true), 0);
  EXPECT_EQ(probe->set_active(false), 0);
  EXPECT_EQ(probe->set_active(true), 0);
  EXPECT_EQ(probe->set_active(true), 0);
  advance_to(3000);
  EXPECT_TRUE(probe->mb_started.load());
  EXPECT_EQ(world().live_threads(), 1);
  EXPECT_EQ(count_lines("[2][HTestNetCommBytes:51] HTestNetCommBytes run start"), 1);
}

TEST_F(NetCommBytesTest, BaselinePerArmingAndACallAtEverySampleAfterAChange) {
  HTestNetCommBytes* probe = HTestNetCommBytes::ins();
  world().set_in_receives(100);
  probe->set_active(true);
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(count_lines("[2][HTestNetCommBytes:64] GetIpStatistics first, dwInReceives 100"), 1);

  advance_to(5000);  // a steady counter is no traffic
  EXPECT_EQ(enforcements_no_kind(), 0);

  world().add_in_receives(5);
  advance_to(6000);
  EXPECT_EQ(count_lines("[2][HTestNetCommBytes:75] GetIpStatistics new is 105, old 100"), 1);
  EXPECT_EQ(enforcements_no_kind(), 1);
  advance_to(8000);  // the baseline stays: every later sample differs too
  EXPECT_EQ(count_lines("GetIpStatistics new is 105, old 100"), 3);
  EXPECT_EQ(enforcements_no_kind(), 3);

  probe->set_active(false);
  advance_to(13000);
  EXPECT_EQ(enforcements_no_kind(), 3);

  // Arming again takes a fresh baseline: the counter as it is now is no traffic.
  probe->set_active(true);
  advance_to(14000);
  EXPECT_EQ(count_lines("GetIpStatistics first, dwInReceives 105"), 1);
  advance_to(18000);
  EXPECT_EQ(enforcements_no_kind(), 3);
  EXPECT_EQ(count_lines("HTestNetCommBytes run start"), 1);
}

TEST_F(NetCommBytesTest, WrappedCounterCountsAsTraffic) {
  world().set_in_receives(0xFFFFFFFFu);
  HTestNetCommBytes::ins()->set_active(true);
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(count_lines("GetIpStatistics first, dwInReceives 4294967295"), 1);
  world().add_in_receives(1);
  advance_to(1000);
  EXPECT_EQ(count_lines("[2][HTestNetCommBytes:75] GetIpStatistics new is 0, old 4294967295"), 1);
  EXPECT_EQ(enforcements_no_kind(), 1);
}

TEST_F(NetCommBytesTest, FailedSamplesAreLoggedAndKeepTheBaseline) {
  world().set_in_receives(7, 31);
  HTestNetCommBytes::ins()->set_active(true);
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(count_lines("[1][HTestNetCommBytes:94] GetIpStatistics fail, ret 31, err 31"), 1);
  EXPECT_EQ(count_lines("GetIpStatistics first"), 0);

  world().set_in_receives(7);  // idle until the next tick, then the baseline
  advance_to(1000);
  EXPECT_EQ(count_lines("GetIpStatistics first, dwInReceives 7"), 1);

  world().set_in_receives(9, 31);
  advance_to(2000);
  EXPECT_EQ(count_lines("[1][HTestNetCommBytes:85] GetIpStatistics fail, ret 31, err 31"), 1);
  EXPECT_EQ(enforcements_no_kind(), 0);
  world().set_in_receives(7);
  advance_to(3000);
  EXPECT_EQ(enforcements_no_kind(), 0);
  world().set_in_receives(8);
  advance_to(4000);
  EXPECT_EQ(count_lines("GetIpStatistics new is 8, old 7"), 1);
  EXPECT_EQ(enforcements_no_kind(), 1);
}

// Passes every call to the world; one counter read can disarm the probe while it is being
// taken, as the monitor may do at any moment.
class DisarmingOs : public pal::Os {
 public:
  std::atomic<bool> disarm_on_read{false};

  std::int64_t now_ms() override { return w().now_ms(); }
  void sleep_ms(std::uint32_t ms) override { w().sleep_ms(ms); }
  void start_thread(std::function<void()> body) override { w().start_thread(std::move(body)); }
  std::string exe_dir() override { return w().exe_dir(); }
  std::string windows_dir() override { return w().windows_dir(); }
  std::string log_dir() override { return w().log_dir(); }
  std::string data_dir() override { return w().data_dir(); }
  std::string host_name() override { return w().host_name(); }
  int adapters(std::vector<pal::Adapter>& out) override { return w().adapters(out); }
  std::string link_mac() override { return w().link_mac(); }
  int arp_table(std::vector<pal::ArpEntry>& out) override { return w().arp_table(out); }
  std::uint32_t send_arp(std::uint32_t d, std::uint32_t s, std::uint8_t mac[6]) override {
    return w().send_arp(d, s, mac);
  }
  int ping(const std::string& host) override { return w().ping(host); }
  std::uint32_t ip_in_receives(std::uint32_t& value) override {
    std::uint32_t r = w().ip_in_receives(value);
    if (disarm_on_read.exchange(false)) HTestNetCommBytes::ins()->set_active(false);
    return r;
  }
  int connections(std::vector<pal::SocketEntry>& out) override { return w().connections(out); }
  pal::ProcessResult run_process(const std::string& c, const std::string& d,
                                 std::uint32_t timeout_ms = pal::kDefaultRunTimeoutMs) override {
    return w().run_process(c, d, timeout_ms);
  }
  pal::RegStatus reg_get(const std::string& k, const std::string& n, std::string& v) override {
    return w().reg_get(k, n, v);
  }
  bool reg_set(const std::string& k, const std::string& n, const std::string& v) override {
    return w().reg_set(k, n, v);
  }
  pal::RegStatus reg_delete(const std::string& k, const std::string& n) override {
    return w().reg_delete(k, n);
  }
  pal::RegStatus reg_list(const std::string& k, std::vector<std::string>& names) override {
    return w().reg_list(k, names);
  }
  void on_log_line(const std::string& log, const std::string& line) override {
    w().on_log_line(log, line);
  }

 private:
  static pal::sim::World& w() { return pal::sim::World::get(); }
};

DisarmingOs* disarming_os() {
  static DisarmingOs* os = new DisarmingOs();
  return os;
}

class NetCommBytesDisarmTest : public NetCommBytesTest {
 protected:
  void SetUp() override {
    // Installed before the world, so that every call of this process passes through it.
    pal::install_os(disarming_os());
    NetCommBytesTest::SetUp();
    ASSERT_EQ(&pal::os(), disarming_os());
  }
};

TEST_F(NetCommBytesDisarmTest, SampleTakenAcrossADisarmReportsNothing) {
  world().set_in_receives(100);
  HTestNetCommBytes::ins()->set_active(true);
  ASSERT_TRUE(world().settle());
  world().add_in_receives(1);
  disarming_os()->disarm_on_read = true;
  advance_to(5000);
  EXPECT_FALSE(disarming_os()->disarm_on_read.load()) << "no sample was taken";
  EXPECT_EQ(count_lines("GetIpStatistics new is"), 0);
  EXPECT_EQ(enforcements_no_kind(), 0);
}

}  // namespace
