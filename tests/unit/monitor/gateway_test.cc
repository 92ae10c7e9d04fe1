// Gateway identity: the ARP lookup, learning and persisting the addresses, and the
// offline check of the gateway in use.
#include "monitor_fixture.h"
#include "platform/HRegistry.h"

namespace montest {
namespace {

class GatewayTest : public MonitorTest {
 protected:
  // No policy is set here, since these tests call the gateway methods directly. Records from
  // init() are cleared so that later checks count only the test's own.
  void SetUp() override {
    MonitorTest::SetUp();
    mgr()->init();
    world().clear_records();
  }
};

// expected_requests tells a table hit (0) from a lookup that had to send a request (1).
struct ArpCase {
  const char* name;
  std::vector<pal::ArpEntry> table;
  std::string reply_mac;  // empty: the request fails with 31
  int expected_rc;
  std::string expected_mac;
  std::size_t expected_requests;
  std::uint32_t reply_len = 6;  // the hardware-address length the answer reports
};

// The scan goes on past useless entries: a zero address followed by a valid one yields the valid
// one without a request. When no entry fits, one request goes out, and a failed or wrong-length
// answer gives 31 with an empty address.
TEST_F(GatewayTest, GetDestMACByARPPrefersTheTableAndSkipsUselessEntries) {
  const std::vector<ArpCase> cases = {
      {"zero then valid",
       {{kGateIp, "00:00:00:00:00:00", "eth0"}, {kGateIp, kGateMac, "eth0"}},
       "",
       0,
       kGateMac,
       0},
      {"broadcast entry",
       {{kGateIp, "FF:FF:FF:FF:FF:FF", "eth0"}},
       kOtherGateMac,
       0,
       kOtherGateMac,
       1},
      {"empty entry", {{kGateIp, "", "eth0"}}, kOtherGateMac, 0, kOtherGateMac, 1},
      {"other host only", {{"198.18.0.9", kGateMac, "eth0"}}, "", 31, "", 1},
      {"empty table, answered", {}, kOtherGateMac, 0, kOtherGateMac, 1},
      // Success with a length other than six is unresolved.
      {"answered with four bytes", {}, kOtherGateMac, 31, "", 1, 4},
      {"answered with no bytes", {}, kOtherGateMac, 31, "", 1, 0},
      {"answered with eight bytes", {}, kOtherGateMac, 31, "", 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world().clear_records();
    world().set_arp_table(c.table);
    // An answer left by an earlier case would satisfy the cases that expect the request to fail.
    world().clear_arp_replies();
    if (!c.reply_mac.empty()) world().set_arp_answer(kGateIp, c.reply_mac, 0, c.reply_len);
    HString mac;
    EXPECT_EQ(c.expected_rc, GetDestMACByARP(HString(kLocalIp), HString(kGateIp), mac));
    EXPECT_EQ(c.expected_mac, mac.get_str());
    const auto requests = world().arp_requests();
    ASSERT_EQ(c.expected_requests, requests.size());
    // The gateway is the destination, the adapter's own address the source.
    if (!requests.empty()) {
      EXPECT_EQ(kGateIp + " from " + kLocalIp, requests[0]);
    }
  }
}

// An ARP table that cannot be read holds no entry: the request on the network decides, as
// for an empty table, and the address it finds is learned.
TEST_F(GatewayTest, AnUnreadableArpTableLeavesTheRequestToDecide) {
  office_network();  // the table knows the gateway as kGateMac
  world().clear_arp_replies();
  world().set_arp_reply(kGateIp, kOtherGateMac);
  world().faults().fail("arp_table");
  HString mac;
  EXPECT_EQ(0, GetDestMACByARP(HString(kLocalIp), HString(kGateIp), mac));
  EXPECT_EQ(kOtherGateMac, mac.get_str());
  EXPECT_EQ(std::vector<std::string>{kGateIp + " from " + kLocalIp}, world().arp_requests());
  EXPECT_EQ(0, mgr()->get_mac_info());
  EXPECT_EQ(kOtherGateMac, mgr()->mstr_ice_gateway_mac.get_str());

  // Nobody answers either: no address, and the request's code.
  world().clear_arp_replies();
  HString none;
  EXPECT_EQ(31, GetDestMACByARP(HString(kLocalIp), HString(kGateIp), none));
  EXPECT_TRUE(none.empty());
  world().faults().clear_call("arp_table");
}

// Adapters that cannot be listed describe no adapter: nothing is learned or written, and
// the offline check has nothing to compare (false, status 0), without waiting.
TEST_F(GatewayTest, UnreadableAdaptersAreNoAdapterToLearnOrCheck) {
  office_network();
  world().faults().fail("adapters");
  EXPECT_EQ(-1, mgr()->get_mac_info());
  EXPECT_TRUE(mgr()->mstr_ice_gateway_mac.empty());
  EXPECT_TRUE(world().reg_writes().empty());
  EXPECT_TRUE(world().arp_requests().empty());

  mgr()->mstr_ice_local_mac = HString(kLocalMac);
  mgr()->mstr_ice_gateway_mac = HString(kGateMac);
  const std::int64_t t0 = world().time_ms();
  int status = 7;
  EXPECT_FALSE(mgr()->check_gate_mac(&status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(t0, world().time_ms());
  EXPECT_TRUE(module_lines().empty());
  EXPECT_EQ(kGateMac, mgr()->mstr_ice_gateway_mac.get_str());
  world().faults().clear_call("adapters");
}

// Names come back in write order with repeats kept, so a comparison fixes both the order and the
// number of writes.
std::vector<std::string> set_names() {
  std::vector<std::string> out;
  for (const auto& w : world().reg_writes()) {
    if (w.op == "set") out.push_back(w.name);
  }
  return out;
}

// The value is read through HRegConfigMgr because the store writes it encoded; the raw registry
// text would not equal the address.
HString stored(const char* name) {
  HRegConfigMgr store;  // a fresh store reads the registry, not a cached copy
  store.mb_local_machine = true;
  store.mstr_key_path = HString(kKey);
  HString v;
  store.get(HString(name), v, true);
  return v;
}

TEST_F(GatewayTest, GetMacInfoLearnsAndPersistsLocalFirst) {
  office_network();
  EXPECT_EQ(0, mgr()->get_mac_info());
  EXPECT_EQ(kLocalMac, mgr()->mstr_ice_local_mac.get_str());
  EXPECT_EQ(kGateMac, mgr()->mstr_ice_gateway_mac.get_str());
  EXPECT_EQ((std::vector<std::string>{"snm_local_me", "snm_gate_me"}), set_names());
  EXPECT_EQ(kLocalMac, stored("snm_local_me").get_str());
  EXPECT_EQ(kGateMac, stored("snm_gate_me").get_str());
  EXPECT_EQ(std::vector<std::string>{"get_mac_info ok, mstr_ice_local_mac " + kLocalMac +
                                     ", mstr_ice_gateway_mac " + kGateMac},
            lines_at(523));

  // Nothing changed: silent.
  world().clear_records();
  // The return is 0 here too, so it means the addresses are known, not that something was written.
  EXPECT_EQ(0, mgr()->get_mac_info());
  EXPECT_TRUE(world().reg_writes().empty());
  EXPECT_TRUE(module_lines().empty());

  // Only the gateway changed: both values rewritten, local first.
  world().set_arp_table({{kGateIp, kOtherGateMac, "eth0"}});
  // The call before wrote nothing, so set_names() holds just this call's writes although the
  // records were not cleared again.
  EXPECT_EQ(0, mgr()->get_mac_info());
  EXPECT_EQ((std::vector<std::string>{"snm_local_me", "snm_gate_me"}), set_names());
  EXPECT_EQ(kOtherGateMac, stored("snm_gate_me").get_str());
  EXPECT_EQ(kOtherGateMac, mgr()->mstr_ice_gateway_mac.get_str());
}

// link is the address matched against the adapter's own to pick the adapter.
struct MissingCase {
  const char* name;
  std::string link;
  pal::Adapter nic;
};

TEST_F(GatewayTest, GetMacInfoWithAnAddressMissingTouchesNothing) {
  const std::vector<MissingCase> cases = {
      {"no link address", "", adapter("eth0", kLocalMac, kLocalIp, kGateIp)},
      {"no matching adapter", kLocalMac, adapter("eth0", kOtherGateMac, kLocalIp, kGateIp)},
      {"gateway 0.0.0.0", kLocalMac, adapter("eth0", kLocalMac, kLocalIp, "0.0.0.0")},
      {"no gateway", kLocalMac, adapter("eth0", kLocalMac, kLocalIp, "")},
      {"gateway without address", kLocalMac, adapter("eth0", kLocalMac, "", kGateIp)},
      {"gateway unresolved", kLocalMac, adapter("eth0", kLocalMac, kLocalIp, "198.18.0.77")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world().clear_records();
    world().set_link_mac(c.link);
    world().set_adapters({c.nic});
    world().set_arp_table({{kGateIp, kGateMac, "eth0"}});
    EXPECT_EQ(-1, mgr()->get_mac_info());
    // The cases share one manager, so an address stored by mistake in one case would also show up
    // in those after it.
    EXPECT_TRUE(mgr()->mstr_ice_local_mac.empty());
    EXPECT_TRUE(mgr()->mstr_ice_gateway_mac.empty());
    EXPECT_TRUE(world().reg_writes().empty());
    EXPECT_TRUE(module_lines().empty());
  }
}

// expected is the return value, true for a changed gateway; expected_status is what the out
// parameter holds afterwards.
struct CheckCase {
  const char* name;
  std::string link;
  pal::Adapter nic;
  std::vector<pal::ArpEntry> table;
  bool expected;
  int expected_status;
  std::vector<std::string> expected_lines;  // the monitor's shared-log lines, heads kept
  std::int64_t expected_wait_ms;
};

TEST_F(GatewayTest, CheckGateMacStatusesAndLines) {
  const std::string recorded = kGateMac;
  const std::vector<CheckCase> cases = {
      {"same gateway",
       kLocalMac,
       adapter("eth0", kLocalMac, kLocalIp, kGateIp),
       {{kGateIp, kGateMac, "eth0"}},
       false,
       0,
       {},
       0},
      {"other gateway",
       kLocalMac,
       adapter("eth0", kLocalMac, kLocalIp, kGateIp),
       {{kGateIp, kOtherGateMac, "eth0"}},
       true,
       0,
       {"[2][HSuperNetoutMgr:587] gate change from old " + recorded + " to new " + kOtherGateMac +
        ", str_gw_ip " + kGateIp + ", i_status 0"},
       0},
      {"unresolved",
       kLocalMac,
       adapter("eth0", kLocalMac, kLocalIp, kGateIp),
       {},
       true,
       1,
       {"[2][HSuperNetoutMgr:581] GetDestMACByARP ret 31, str_src_ip " + kLocalIp + ",str_gw_ip " +
            kGateIp + ", i_status 1",
        "[2][HSuperNetoutMgr:587] gate change from old " + recorded + " to new , str_gw_ip " +
            kGateIp + ", i_status 1"},
       0},
      {"gateway 0.0.0.0",
       kLocalMac,
       adapter("eth0", kLocalMac, kLocalIp, "0.0.0.0"),
       {},
       true,
       2,
       {},
       0},
      {"no adapter",
       kLocalMac,
       adapter("eth0", kOtherGateMac, kLocalIp, kGateIp),
       {},
       false,
       0,
       {},
       0},
      {"gateway lost",
       kLocalMac,
       adapter("eth0", kLocalMac, kLocalIp, ""),
       {},
       true,
       0,
       {"[2][HSuperNetoutMgr:603] gate change from old " + recorded + " to new "},
       3000},
      {"gateway lost, no address",
       kLocalMac,
       adapter("eth0", kLocalMac, "0.0.0.0", ""),
       {},
       false,
       0,
       {},
       3000},
      {"gateway without address",
       kLocalMac,
       adapter("eth0", kLocalMac, "", kGateIp),
       {},
       false,
       0,
       {},
       0},
      {"no link address: recorded one used",
       "",
       adapter("eth0", kLocalMac, kLocalIp, kGateIp),
       {{kGateIp, kOtherGateMac, "eth0"}},
       true,
       0,
       {"[2][HSuperNetoutMgr:587] gate change from old " + recorded + " to new " + kOtherGateMac +
        ", str_gw_ip " + kGateIp + ", i_status 0"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is put back for each case. The local address matters as well: with an empty link
    // address the check falls back on it to find the adapter, as the final case shows.
    mgr()->mstr_ice_local_mac = HString(kLocalMac);
    mgr()->mstr_ice_gateway_mac = HString(recorded);
    world().set_link_mac(c.link);
    world().set_adapters({c.nic});
    world().set_arp_table(c.table);
    // With no answers set, a gateway absent from the table cannot be resolved, which produces the
    // 31 in the expected line.
    world().clear_arp_replies();
    world().clear_records();
    // The clock runs on from case to case, so the wait is measured as a difference.
    const std::int64_t t0 = world().time_ms();
    // No case expects 7, so the check has to write the status itself, even when it returns false
    // for want of an adapter.
    int status = 7;
    EXPECT_EQ(c.expected, mgr()->check_gate_mac(&status));
    EXPECT_EQ(c.expected_status, status);
    EXPECT_EQ(c.expected_lines, module_lines());
    EXPECT_EQ(c.expected_wait_ms, world().time_ms() - t0);
    // The check never changes the record.
    EXPECT_EQ(recorded, mgr()->mstr_ice_gateway_mac.get_str());
    EXPECT_TRUE(world().reg_writes().empty());
  }
}

}  // namespace
}  // namespace montest
