// What reports gathers, as data, from a prepared history and outbox; the tables and the
// JSON made from the rows alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/reports_answer.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/delivery/history.h"
#include "runtime/agenthost/delivery/outbox.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

struct ReportsGather : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-reports-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
};

// A row as the core writes it, one of an older agent (no times of its own, not JSON) and
// one whose trigger lacks a field: each as data, and each a line of the table.
TEST_F(ReportsGather, HistoryRowsAsData) {
  {
    ReportHistory h;
    ASSERT_TRUE(h.open(dir + "/reports.db"));
    ASSERT_TRUE(h.add(1000, "old", "one", "{}"));  // before since
    ASSERT_TRUE(h.add(50'000, "Palisade", "netout",
                      R"({"received_ms": 40000, "records": [{"time": 10, "pid": "P1", "evidence": "eth0 up"}],)"
                      R"( "trigger": {"probe": "ping", "target": "192.0.2.1"}})"));
    ASSERT_TRUE(h.add(60'000, "Palisade", "netout", "not json"));
    ASSERT_TRUE(h.add(70'000, "Palisade", "netout", R"({"trigger": {"target": "198.18.0.9"}})"));
  }
  std::vector<ReportRow> rows;
  std::string why;
  ASSERT_TRUE(gather_reports(dir, 2000, rows, why)) << why;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].received_ms, 40'000);
  EXPECT_EQ(rows[0].event_ms, 30'000);  // ten seconds in the plug-in's queue
  EXPECT_EQ(rows[0].delivered_ms, 50'000);
  EXPECT_EQ(rows[0].policy, "P1");
  EXPECT_EQ(rows[0].evidence, "eth0 up");
  EXPECT_EQ(rows[0].kind, "Palisade/netout");
  EXPECT_EQ(rows[0].trigger["probe"], "ping");
  EXPECT_EQ(rows[1].received_ms, 60'000);  // its delivery time stands in
  EXPECT_FALSE(rows[1].policy);
  EXPECT_FALSE(rows[1].evidence);
  EXPECT_TRUE(rows[1].trigger.is_null());
  EXPECT_EQ(rows[1].report, "not json");

  const nlohmann::json j = reports_json(rows, 100'000);
  EXPECT_EQ(j[0]["age_s"], 60.0);
  EXPECT_TRUE(j[1]["policy"].is_null());
  EXPECT_EQ(j[1]["report"], "not json");
  const std::string text = reports_text(rows, 100'000);
  EXPECT_NE(text.find("ping 192.0.2.1"), std::string::npos) << text;
  EXPECT_NE(text.find(" 198.18.0.9 "), std::string::npos) << text;  // no probe named: the target alone
  EXPECT_NE(text.find("\n3 report(s)\n"), std::string::npos) << text;

  ASSERT_EQ(::truncate((dir + "/reports.db").c_str(), 10), 0);
  EXPECT_FALSE(gather_reports(dir, 0, rows, why));
  EXPECT_FALSE(why.empty());
}

TEST_F(ReportsGather, PendingEntriesAsData) {
  EXPECT_TRUE(gather_pending(dir).empty());  // no outbox yet
  {
    Outbox box;
    ASSERT_TRUE(box.open(dir + "/outbox.db", {"server", "syslog"}, {}));
    OutboxEntry e;
    e.kind = event_kind::incident;
    e.received_ms = 1'790'000'000'000;
    e.body = "not json";
    ASSERT_TRUE(box.add(e));
    ASSERT_TRUE(box.acknowledge("syslog", e.seq));
  }
  const std::vector<PendingRow> rows = gather_pending(dir);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, event_kind::incident);
  EXPECT_FALSE(rows[0].id.empty());
  EXPECT_EQ(rows[0].received_ms, 1'790'000'000'000);
  EXPECT_EQ(rows[0].waiting_for, std::vector<std::string>{"server"});
  EXPECT_EQ(rows[0].body, "not json");
  const nlohmann::json j = pending_reports_json(rows);
  EXPECT_EQ(j[0]["waiting_for"], nlohmann::json::array({"server"}));
  const std::string text = pending_reports_text(rows);
  EXPECT_NE(text.find(rows[0].id + "  server"), std::string::npos) << text;
  EXPECT_NE(text.find("\n1 pending\n"), std::string::npos) << text;
}

}  // namespace
