// The body of POST /reports follows its documented schema: the bodies the core really sends
// (an incident with its trigger, a block that failed) as the stand-in server records them,
// and every key they carry is one the schema describes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/HDataCenter.h"
#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/alarms/center.h"
#include "tests/support/child_process.h"
#include "tests/support/json_schema.h"

namespace {

using nlohmann::json;

// The keys of a body missing from the schema's properties, object by object ("agent.x").
void undescribed(const json& body, const json& schema, const json& defs, const std::string& at,
                 std::vector<std::string>& out) {
  const json* s = &schema;
  if (s->contains("$ref")) {
    const std::string ref = (*s)["$ref"];
    s = &defs.at(ref.substr(ref.rfind('/') + 1));
  }
  if (body.is_object() && s->contains("properties")) {
    for (const auto& [k, v] : body.items()) {
      if (!(*s)["properties"].contains(k)) {
        out.push_back(at + k);
        continue;
      }
      undescribed(v, (*s)["properties"][k], defs, at + k + ".", out);
    }
  } else if (body.is_array() && s->contains("items")) {
    for (const json& v : body) undescribed(v, (*s)["items"], defs, at + "[].", out);
  }
}

struct ReportBody : ::testing::Test {
  char dir[64] = "/tmp/corvane-body-XXXXXX";
  corvane_test::Child server;
  std::string store;
  void SetUp() override {
    ASSERT_NE(::mkdtemp(dir), nullptr);
    store = std::string(dir) + "/store.jsonl";
  }
  void TearDown() override {
    server.stop();
    std::remove(store.c_str());
    std::remove((std::string(dir) + "/outbox.db").c_str());
    std::remove((std::string(dir) + "/reports.db").c_str());
    ::rmdir(dir);
  }
  std::vector<json> stored() {
    std::vector<json> out;
    std::ifstream in(store);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(json::parse(l));
    return out;
  }
};

TEST_F(ReportBody, WhatTheCoreSendsFollowsTheSchemaAndTheSchemaDescribesAllOfIt) {
  ASSERT_TRUE(server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port", "0", "--store",
                            store}));
  const std::string line = server.first_line(10000);
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
  corvane::AgentConfig cfg;
  cfg.server_url = "http://" + line.substr(13);
  cfg.server_timeout_ms = 2000;
  cfg.user_name = "alice";
  cfg.agent_title = "Office PC";
  cfg.sinks.journal = false;  // the machine's journal is not the test's
  corvane::AlarmCenter alarms(60000);
  corvane::AgentHost host(cfg, alarms, [](const std::string&) {}, [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  });
  ASSERT_TRUE(host.open_history(std::string(dir) + "/reports.db"));
  ASSERT_TRUE(host.open_outbox(std::string(dir) + "/outbox.db"));
  host.start_delivery();
  host.triggers().line("[2][HTestOurJboss:211] http OK:http://198.18.3.3/eu/record.jsp?stragentid=a");
  UnauthorizedAccessReport_Local r;
  r.mstr_pid = HString("P-1");
  r.mi_function = 0x8000;
  r.mi_time = 4;
  r.mb_flag = true;
  r.mstr_evidence = HString(u"eth0");
  r.mi_offline = 1;
  int status = -1;
  ASSERT_EQ(host.report_to_core("HostSecurity", "UnauthAccess", {r}, 0, status), 0);
  host.block_failed(corvane::BlockMeans::ip_drop, "nft: Operation not permitted");
  std::vector<json> bodies;
  for (int i = 0; i < 250 && bodies.size() < 2; ++i) {
    ::usleep(20000);
    bodies = stored();
  }
  host.stop_delivery();
  ASSERT_EQ(bodies.size(), 2u) << "the server did not get both";

  std::ifstream in(std::string(CORVANE_SCHEMA_DIR) + "/report-body.schema.json");
  const json schema = json::parse(in, nullptr, false);
  ASSERT_TRUE(schema.is_object()) << "report-body.schema.json is no JSON";
  for (json body : bodies) {
    body.erase("server_received_ms");  // the stand-in's own, not the agent's
    const std::string kind = body.value("kind", "incident");
    EXPECT_EQ(corvane_test::schema_faults("report-body.schema.json", body.dump()), "") << body.dump(2);
    std::vector<std::string> extra;
    undescribed(body, schema, schema["$defs"], "", extra);
    for (const std::string& k : extra) ADD_FAILURE() << kind << " carries " << k << ", which the schema does not describe";
  }
  EXPECT_EQ(bodies[1].value("kind", ""), "block-failed");
}

// The schema can fail: a body without its report id, or with a record lacking its policy id,
// is refused.
TEST(ReportBodySchema, RefusesABodyMissingWhatTheServerNeeds) {
  std::ifstream in(CORVANE_DOCS_DIR "/admin-guide.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string guide = ss.str();
  // The guide's sample body, from its "POST /reports" block.
  const size_t at = guide.find("\n    {\n      \"plug\"");
  ASSERT_NE(at, std::string::npos) << "the guide shows no report body";
  std::string sample;
  std::istringstream lines(guide.substr(at + 1));
  for (std::string l; std::getline(lines, l) && l.rfind("    ", 0) == 0;) sample += l.substr(4) + "\n";
  const json good = json::parse(sample, nullptr, false);
  ASSERT_TRUE(good.is_object()) << sample;
  EXPECT_EQ(corvane_test::schema_faults("report-body.schema.json", good.dump()), "") << "the guide's sample";
  json no_id = good;
  no_id.erase("report_id");
  json no_pid = good;
  no_pid["records"][0].erase("pid");
  json bad_time = good;
  bad_time["event_time"] = "yesterday";
  for (const json& bad : {no_id, no_pid, bad_time})
    EXPECT_NE(corvane_test::schema_faults("report-body.schema.json", bad.dump()), "") << bad.dump();
}

}  // namespace
