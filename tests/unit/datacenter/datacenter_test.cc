// The data-center library forwards to the host, the incident record, and the
// connection-table snapshot.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/HArchive.h"
#include "platform/HDataCenter.h"
#include "platform/HNetStat.h"
#include "runtime/sim/sim_world.h"

namespace {

using pal::sim::World;

class DataCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &World::install();
    w_->clear_records();
  }
  World* w_ = nullptr;
};

// Each field gets a value that is not zero, false or empty, so one lost in copying, archiving or
// logging shows up. The texts outside ASCII go in as UTF-16 and are expected as UTF-8 in the log.
UnauthorizedAccessReport_Local full_record() {
  UnauthorizedAccessReport_Local r;
  r.mstr_pid = "pol-7";
  r.mstr_user = u"j\u00f6rg";
  r.mi_function = 0x8000;
  r.mi_time = -12345;
  r.mb_flag = true;
  r.mstr_evidence = u"eth0 52:54:00:12:34:56 up \u7f51";
  r.mi_offline = 1;
  r.mi_level = 4;
  return r;
}

TEST_F(DataCenterTest, AlarmAndNetworkCallsReachTheHostWithTheirTexts) {
  // The empty map is passed where the calls require one, but it adds nothing to the recorded
  // arguments.
  const std::map<HString, HString> none;
  struct Case {
    std::function<int()> call;
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {[&] { return HDataCenter::pop_alarm_message(u"\u8b66\u544a text", "Title", none, "4"); },
       "pop_alarm_message", {"\u8b66\u544a text", "Title", "4"}},
      {[] { return HDataCenter::pmm_set_repop("4"); }, "pmm_set_repop", {"4"}},
      {[] { return HDataCenter::pmm_cancel_repop("5"); }, "pmm_cancel_repop", {"5"}},
      {[] { return HDataCenter::pmm_set_cannot_close("4"); }, "pmm_set_cannot_close", {"4"}},
      {[] { return HDataCenter::pmm_set_can_close("4"); }, "pmm_set_can_close", {"4"}},
      {[&] { return HDataCenter::pop_msg("restored", none, "5"); }, "pop_msg", {"restored", "5"}},
      {[] { return HGlobalDllComm::ins().msg_network_control(28800, 2, ""); },
       "msg_network_control", {"28800", "2", ""}},
      {[] { return HGlobalDllComm::ins().msg_network_control(0, 2, ""); },
       "msg_network_control", {"0", "2", ""}},
  };
  // All the calls run before the record is read, so the comparison by index also checks that the
  // host saw them in this order.
  for (const Case& c : cases) EXPECT_EQ(c.call(), 0) << c.name;
  const auto calls = w_->host_calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].name, cases[i].name);
    // Numbers are recorded as decimal text, and an empty argument keeps its place in the list.
    EXPECT_EQ(calls[i].args, cases[i].args) << cases[i].name;
    // Nothing moves the simulated clock during the test, so each call carries the current time.
    EXPECT_EQ(calls[i].at_ms, w_->time_ms());
  }
}

TEST_F(DataCenterTest, GettersReadTheScriptedHost) {
  pal::PolicyEntry e;
  e.pid = "p1";
  e.functions = {0x8000, 7};
  e.types = {1, 2};
  e.settings = {{0x8000, "net=internet,block=ip"}, {7, "x"}};
  w_->set_policies({e});
  w_->set_alarm_msg("p1", "Zugriff verweigert \u00e4");
  w_->set_identity("alice", "198.18.0.20", "Agent T");

  HDCPolicyNode node;
  node.mvt_policy.resize(3);  // stale entries go
  ASSERT_EQ(HDataCenter::GetPolicy()->get_all_config(node), 0);
  // A fatal check, because the next line takes element 0.
  ASSERT_EQ(node.mvt_policy.size(), 1u);
  const HDCPolicyItem& item = node.mvt_policy[0];
  EXPECT_EQ(item.mstr_pid.get_str(), "p1");
  EXPECT_EQ(item.mvt_function, (std::vector<int>{0x8000, 7}));
  EXPECT_EQ(item.mvt_type, (std::vector<int>{1, 2}));
  EXPECT_EQ(item.m_setting.at(0x8000).get_str(), "net=internet,block=ip");
  EXPECT_EQ(HDataCenter::GetPolicy()->get_alarm_msg_by_pid("p1").get_str(),
            "Zugriff verweigert \u00e4");
  // An unknown policy id gives an empty text and no error.
  EXPECT_TRUE(HDataCenter::GetPolicy()->get_alarm_msg_by_pid("p2").empty());

  HUserConfig user;
  EXPECT_EQ(HUserConfigMgr::instance().get_config(user), 0);
  EXPECT_EQ(user.mstr_user_name.get_str(), "alice");
  HCustConfigInfo cust;
  EXPECT_EQ(HCustConfigMgr::instance().GetConfig(cust), 0);
  EXPECT_EQ(cust.mstr_agent_srv.get_str(), "198.18.0.20");
  EXPECT_EQ(HDataCenter::GetBase()->mstr_agent_title.get_str(), "Agent T");

  EXPECT_EQ(w_->language_text(800), "Unauthorized network access");
  EXPECT_EQ(w_->language_text(801), "Network access restored");
  EXPECT_TRUE(w_->host_calls().empty());  // getters are not recorded

  w_->set_online(true);
  // The flag is read directly after the switch: set_online has already passed the new state on
  // when it returns.
  EXPECT_TRUE(HEventCenter::ins().mb_online.load());
  w_->set_online(false);
  EXPECT_FALSE(HEventCenter::ins().mb_online.load());
}

TEST_F(DataCenterTest, CoreAnswersFromItsStatusListThenTheDefault) {
  w_->set_core_status(7);
  w_->push_core_status(0);
  w_->push_core_status(-3);
  std::vector<UnauthorizedAccessReport_Local> report{full_record()};
  std::vector<UnauthorizedAccessReport_Local> empty;
  struct Case {
    void* report;
    int status;
    int rc;
  } cases[] = {
      {&report, 0, 0},
      {&report, -3, 0},
      {&empty, 7, 0},
      {nullptr, -1, -1},  // nothing offered: the preset stays
      {&report, 7, 0},
  };
  for (const Case& c : cases) {
    // Preset anew for each case, so that the null case can show the status was left untouched.
    int status = -1;
    EXPECT_EQ(HDataCenter::report_void_to_core("Palisade", "UnauthorizedAccess", c.report, 0,
                                               status),
              c.rc);
    EXPECT_EQ(status, c.status);
  }
  w_->set_core_status(0);

  report[0].mi_time = 99;  // the core kept its own copy
  const auto got = w_->core_reports();
  // Five calls but four reports: the null one is not recorded, which is why index 2 is the empty
  // report.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[1].status, -3);
  EXPECT_EQ(got[2].status, 7);
  EXPECT_EQ(got[0].plug_name, "Palisade");
  EXPECT_EQ(got[0].cata_name, "UnauthorizedAccess");
  ASSERT_EQ(got[0].copy->size(), 1u);
  EXPECT_EQ((*got[0].copy)[0], full_record());
  EXPECT_TRUE(got[2].copy->empty());

  const auto calls = w_->host_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].name, "report_void_to_core");
  // The last three arguments are the number of records, the value passed after the report, and the
  // status the core answered with.
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"Palisade", "UnauthorizedAccess", "1", "0", "-3"}));
  EXPECT_EQ(calls[2].args[2], "0");
}

TEST_F(DataCenterTest, RecordEqualityLooksAtEveryField) {
  const UnauthorizedAccessReport_Local base = full_record();
  // Each entry changes one field and leaves the rest equal, so a field left out of the comparison
  // fails at its own index. A new field of the record needs an entry here.
  std::vector<std::function<void(UnauthorizedAccessReport_Local&)>> changes = {
      [](auto& r) { r.mstr_pid = "pol-8"; },     [](auto& r) { r.mstr_user = "x"; },
      [](auto& r) { r.mi_function = 1; },        [](auto& r) { r.mi_time = 0; },
      [](auto& r) { r.mb_flag = false; },        [](auto& r) { r.mstr_evidence = ""; },
      [](auto& r) { r.mi_offline = 0; },         [](auto& r) { r.mi_level = 0; },
  };
  EXPECT_TRUE(base == full_record());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    UnauthorizedAccessReport_Local r = base;
    changes[i](r);
    EXPECT_FALSE(r == base) << "change " << i;
    // Checked separately from ==, so that the two operators cannot disagree unnoticed.
    EXPECT_TRUE(r != base) << "change " << i;
  }
}

TEST_F(DataCenterTest, RecordArchiveRoundTripAndDamagedImage) {
  HArchiveMem arc;
  arc.begin_write();
  UnauthorizedAccessReport_Local a = full_record(), b;
  // The second record leaves most fields at their defaults. Reading it back correctly shows that
  // the first read stopped exactly at the record's end.
  b.mstr_pid = "second";
  // A record reads and writes through the archive it is bound to, so binding comes before any
  // arc_write or arc_read.
  a.__inter_set_arc_obj(&arc);
  b.__inter_set_arc_obj(&arc);
  EXPECT_EQ(a.arc_write(), 0);
  EXPECT_EQ(b.arc_write(), 0);
  // Copied out before end(), because the same archive object is used again for reading.
  const std::vector<std::uint8_t> image = arc.image();
  arc.end();

  arc.begin_read(image);
  UnauthorizedAccessReport_Local ra, rb;
  ra.__inter_set_arc_obj(&arc);
  rb.__inter_set_arc_obj(&arc);
  EXPECT_EQ(ra.arc_read(), 0);
  EXPECT_EQ(rb.arc_read(), 0);
  EXPECT_EQ(ra, full_record());
  EXPECT_EQ(rb, b);
  // No bytes left over means that the reads took exactly what the writes had produced.
  EXPECT_EQ(arc.remaining(), 0u);
  arc.end();

  // A cut image cannot give a whole record.
  std::vector<std::uint8_t> cut(image.begin(), image.begin() + image.size() / 4);
  arc.begin_read(cut);
  UnauthorizedAccessReport_Local rc;
  rc.__inter_set_arc_obj(&arc);
  EXPECT_NE(rc.arc_read(), 0);
  arc.end();

  // Unbound, nothing is written or read.
  UnauthorizedAccessReport_Local unbound = full_record();
  EXPECT_NE(unbound.arc_write(), 0);
  EXPECT_NE(unbound.arc_read(), 0);
  // A failed read must leave the record as it was, not half cleared.
  EXPECT_EQ(unbound, full_record());
}

TEST_F(DataCenterTest, RecordLogWritesOneLineWithEveryField) {
  full_record().log();
  const auto lines = w_->log_texts("Quillfern");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // The check is split around the number after the colon, so the log call can move within its
  // source without failing the test.
  EXPECT_EQ(l.rfind("[2][UnauthorizedAccessReport_Local:", 0), 0u) << l;
  // The function code 0x8000 appears in decimal as 32768, and the flag as a word.
  EXPECT_NE(l.find("] mstr_pid pol-7 mstr_user j\u00f6rg mi_function 32768 mi_time -12345 "
                   "mb_flag true mstr_evidence eth0 52:54:00:12:34:56 up \u7f51 mi_offline 1 "
                   "mi_level 4"),
            std::string::npos)
      << l;
}

TEST_F(DataCenterTest, ConnectionSnapshotAndItsPrintForm) {
  // IPv6 addresses, including the unspecified "::", print in brackets, which keeps the port apart
  // from the colons of the address. The rows mix both families and protocols, and the order must
  // be kept.
  w_->set_connections({
      {"TCP", "198.18.1.5", 51000, "198.18.9.9", 443, "ESTABLISHED", 11},
      {"TCP6", "::", 22, "::", 0, "LISTEN", 12},
      {"UDP6", "fe80::1", 5353, "ff02::fb", 5353, "UNCONN", 13},
      {"UDP", "0.0.0.0", 68, "0.0.0.0", 0, "UNCONN", 14},
      {"UDP", "0.0.0.0", 69, "0.0.0.0", 0, "\u00e9tat", 15},  // not ASCII: read as UTF-8
  });
  HNetStat ns;
  ASSERT_EQ(ns.init(), 0);
  ns.mvt_node.resize(9);  // a fresh snapshot replaces the old one
  ASSERT_EQ(ns.snap(), 0);
  std::vector<std::string> got;
  for (const HNetStatNode& n : ns.mvt_node) got.push_back(n.get_print_str().get_str());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "TCP 198.18.1.5:51000 -> 198.18.9.9:443 ESTABLISHED",
                     "TCP6 [::]:22 -> [::]:0 LISTEN",
                     "UDP6 [fe80::1]:5353 -> [ff02::fb]:5353 UNCONN",
                     "UDP 0.0.0.0:68 -> 0.0.0.0:0 UNCONN",
                     "UDP 0.0.0.0:69 -> 0.0.0.0:0 \u00e9tat",
                 }));
  ASSERT_EQ(ns.mvt_node.size(), 5u);
  // The inode is not part of the printed form, so it is checked on the node itself.
  EXPECT_EQ(ns.mvt_node[2].mi_inode, 13u);
}

// A connection table that cannot be read is a failure, not an empty machine: the snapshot
// taken before stays as it was, a fresh one holds nothing.
TEST_F(DataCenterTest, AFailedConnectionSnapshotKeepsThePreviousOne) {
  w_->set_connections({{"TCP", "198.18.1.5", 51000, "198.18.9.9", 443, "ESTABLISHED", 11},
                       {"UDP", "0.0.0.0", 68, "0.0.0.0", 0, "UNCONN", 12}});
  HNetStat ns;
  ASSERT_EQ(ns.init(), 0);
  ASSERT_EQ(ns.snap(), 0);
  ASSERT_EQ(ns.mvt_node.size(), 2u);
  w_->set_connections({{"TCP", "198.18.1.5", 51001, "198.18.9.8", 80, "SYN_SENT", 21}});
  const int table_failure = w_->faults().fail("each_connection", EACCES);
  EXPECT_EQ(ns.snap(), EACCES);
  ASSERT_EQ(ns.mvt_node.size(), 2u);
  EXPECT_EQ(ns.mvt_node[0].get_print_str().get_str(),
            "TCP 198.18.1.5:51000 -> 198.18.9.9:443 ESTABLISHED");
  EXPECT_EQ(ns.mvt_node[1].mi_inode, 12u);

  HNetStat fresh;
  fresh.init();
  EXPECT_NE(fresh.snap(), 0);
  EXPECT_TRUE(fresh.mvt_node.empty());
  w_->faults().clear(table_failure);
  ASSERT_EQ(ns.snap(), 0);
  ASSERT_EQ(ns.mvt_node.size(), 1u);
  EXPECT_EQ(ns.mvt_node[0].mi_inode, 21u);
}

}  // namespace
