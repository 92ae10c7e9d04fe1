// The faults in front of the simulated machine: which calls fail, how often, and what a
// failed call answers; the machine behind never sees them, the world's record does.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/sim/sim_world.h"

namespace {

using pal::sim::Fault;
using pal::sim::FaultOs;
using pal::sim::OsCall;
using pal::sim::World;

constexpr const char* kKey = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";

class FaultOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &World::install();
    w_->faults().clear_all();
    w_->clear_records();
    w_->reg_preset(kKey, "snm_findnc", "1");
    w_->set_ping_answer("198.18.5.5", true);
  }
  void TearDown() override { w_->faults().clear_all(); }
  // A registry read through the installed Os: true when it answered found.
  static bool read() {
    std::string v;
    return pal::os().reg_get(kKey, "snm_findnc", v) == pal::RegStatus::found;
  }
  static std::vector<bool> reads(int n) {
    std::vector<bool> out;
    for (int i = 0; i < n; ++i) out.push_back(read());
    return out;
  }
  World* w_ = nullptr;
};

TEST_F(FaultOsTest, TheWorldsOsIsTheFaultsInFrontOfItsMachine) {
  EXPECT_EQ(&pal::os(), static_cast<pal::Os*>(&w_->faults()));
  EXPECT_EQ(&w_->faults().target(), static_cast<pal::Os*>(static_cast<pal::sim::Machine*>(w_)));
}

// By count: every call, the next N, or after M good ones; a spent fault lets calls through.
TEST_F(FaultOsTest, FaultsHitByCount) {
  struct Case {
    const char* name;
    std::function<int(FaultOs&)> add;
    std::vector<bool> found;  // six reads in a row
  } cases[] = {
      {"every call", [](FaultOs& f) { return f.fail("reg_get"); }, {0, 0, 0, 0, 0, 0}},
      {"the next two", [](FaultOs& f) { return f.fail_next("reg_get", 2); }, {0, 0, 1, 1, 1, 1}},
      {"after three good ones", [](FaultOs& f) { return f.fail_after("reg_get", 3); },
       {1, 1, 1, 0, 0, 0}},
      {"two after one good one",
       [](FaultOs& f) { return f.add({.call = "reg_get", .after = 1, .times = 2}); },
       {1, 0, 0, 1, 1, 1}},
      {"no times at all", [](FaultOs& f) { return f.fail_next("reg_get", 0); }, {1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w_->faults().clear_all();
    const int failed_before = w_->faults().failures("reg_get");
    c.add(w_->faults());
    const std::vector<bool> got = reads(6);
    EXPECT_EQ(got, c.found);
    EXPECT_EQ(w_->faults().failures("reg_get") - failed_before,
              static_cast<int>(std::count(c.found.begin(), c.found.end(), false)));
  }
  // Cleared by its number, a fault stops at once.
  w_->faults().clear_all();
  const int id = w_->faults().fail("reg_get");
  EXPECT_FALSE(read());
  w_->faults().clear(id);
  EXPECT_TRUE(read());
}

// By predicate over the call's arguments, and by name only: other calls go through.
TEST_F(FaultOsTest, FaultsHitOnlyTheCallsTheirPredicateHolds) {
  FaultOs& f = w_->faults();
  f.add({.call = "ping", .when = [](const OsCall& c) { return c.args.at(0) == "198.18.5.5"; },
         .error = 1});
  f.add({.call = "reg_*", .when = FaultOs::registry_at(kKey, "snm_gate_me")});
  EXPECT_EQ(pal::os().ping("198.18.5.5"), 1);
  EXPECT_EQ(pal::os().ping("198.18.5.6"), 1);  // not scripted: silent, from the machine
  w_->set_ping_answer("198.18.5.6", true);
  EXPECT_EQ(pal::os().ping("198.18.5.6"), 0);
  EXPECT_TRUE(read());  // another name of the key
  EXPECT_FALSE(pal::os().reg_set(kKey, "snm_gate_me", "x"));
  std::vector<std::string> names;
  EXPECT_EQ(pal::os().reg_list(kKey, names), pal::RegStatus::found);  // a list has no name
  EXPECT_EQ(f.failures("ping"), 1);
  EXPECT_EQ(f.failures("reg_*"), 1);
  EXPECT_EQ(f.failures(), 2);
}

// The first fault added answers; one that is spent hands on to the next.
TEST_F(FaultOsTest, TheFirstFaultAddedAnswers) {
  std::uint32_t value = 0, last_error = 0;
  w_->faults().fail_next("ip_in_receives", 1, 50);
  w_->faults().fail("ip_in_receives", 1168);
  EXPECT_EQ(pal::os().ip_in_receives(value, last_error), 50u);
  EXPECT_EQ(pal::os().ip_in_receives(value, last_error), 1168u);
  w_->faults().clear_call("ip_in_receives");
  w_->set_in_receives(4);
  EXPECT_EQ(pal::os().ip_in_receives(value, last_error), 0u);
  EXPECT_EQ(value, 4u);
}

// A name no call has would fail nothing: the test that gave it fails instead.
TEST_F(FaultOsTest, AnUnknownCallIsTheTestsMistake) {
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(w_->faults().fail("reg_read"), -1), "reg_read");
  EXPECT_NONFATAL_FAILURE(w_->faults().fail("now_ms"), "now_ms");  // the clock cannot fail
  EXPECT_TRUE(read());
}

// Each call fails in its own form, with its usual code unless told another, and never
// reaches the machine behind.
TEST_F(FaultOsTest, EachCallFailsInItsOwnForm) {
  pal::Os& os = pal::os();
  const std::string path = w_->data_dir() + "/fault_form";
  {
    std::string why;
    ASSERT_EQ(os.replace_file(path, {{"kept", 4}}, &why), 0) << why;
  }
  w_->set_adapters({pal::Adapter{"eth0", "", "02:00:00:00:00:01", 2, true, false, {}, {}}});
  w_->set_link_mac("02:00:00:00:00:01");
  w_->set_arp_table({{"198.18.0.1", "02:00:00:00:00:AA", "eth0", false}});
  w_->set_connections({{"TCP", "198.18.0.2", 1, "198.18.0.9", 2, "ESTABLISHED", 3}});
  w_->set_arp_reply("198.18.0.1", "02:00:00:00:00:AA");
  w_->set_in_receives(77);
  w_->set_program("Torvane.exe", pal::sim::ProgramScript{});
  struct Case {
    const char* call;
    int error;  // 0: the usual one
    std::function<std::string()> run;
    std::string answer;
  } cases[] = {
      {"adapters", 0, [&] {
         std::vector<pal::Adapter> l(2);
         const int rc = os.adapters(l);
         return std::to_string(rc) + " " + std::to_string(l.size());
       }, std::to_string(EIO) + " 0"},
      {"arp_table", ENOMEM, [&] {
         std::vector<pal::ArpEntry> l(2);
         const int rc = os.arp_table(l);
         return std::to_string(rc) + " " + std::to_string(l.size());
       }, std::to_string(ENOMEM) + " 0"},
      {"connections", 0, [&] {
         std::vector<pal::SocketEntry> l(2);
         const int rc = os.connections(l);
         return std::to_string(rc) + " " + std::to_string(l.size());
       }, std::to_string(EIO) + " 0"},
      {"each_connection", 0, [&] {
         int seen = 0;
         const int rc = os.each_connection([&](const pal::SocketEntry&) { ++seen; });
         return std::to_string(rc) + " " + std::to_string(seen);
       }, std::to_string(EIO) + " 0"},
      {"link_mac", 0, [&] { return "[" + os.link_mac() + "]"; }, "[]"},
      {"host_name", 0, [&] { return "[" + os.host_name() + "]"; }, "[]"},
      {"send_arp", 0, [&] {
         std::uint8_t mac[8] = {1, 1, 1, 1, 1, 1, 1, 1};
         std::uint32_t len = 6;
         const std::uint32_t rc =
             os.send_arp(inet_addr("198.18.0.1"), inet_addr("198.18.0.2"), mac, len);
         return std::to_string(rc) + " " + std::to_string(len);
       }, "31 0"},
      {"ping", 0, [&] { return std::to_string(os.ping("198.18.5.5")); },
       std::to_string(pal::kPingNotSent)},
      {"ip_in_receives", 0, [&] {
         std::uint32_t value = 5, last_error = 0;
         const std::uint32_t rc = os.ip_in_receives(value, last_error);
         return std::to_string(rc) + " " + std::to_string(last_error) + " " + std::to_string(value);
       }, "31 31 5"},
      {"replace_file", ENOSPC, [&] {
         std::ofstream(path) << "kept";
         std::string why;
         const int rc = os.replace_file(path, {{"new", 3}}, &why);
         std::ifstream in(path);
         return std::to_string(rc) + " " + why + " " +
                std::string(std::istreambuf_iterator<char>(in), {});
       }, std::to_string(pal::kReplaceCannotWrite) + " cannot write " + path + ": " +
              std::strerror(ENOSPC) + " kept"},
      {"read_file", 0, [&] {
         std::ofstream(path) << "kept";
         std::string out = "left over";
         const int rc = os.read_file(path, 100, out);
         return std::to_string(rc) + " [" + out + "]";
       }, std::to_string(EIO) + " []"},
      {"remove_file", EACCES, [&] {
         std::ofstream(path) << "kept";
         const int rc = os.remove_file(path);
         return std::to_string(rc) + " " + std::to_string(std::filesystem::exists(path));
       }, std::to_string(EACCES) + " 1"},
      {"list_folder", 0, [&] {
         std::vector<pal::FolderEntry> names(2);
         const int rc = os.list_folder(w_->exe_dir(), names);
         return std::to_string(rc) + " " + std::to_string(names.size());
       }, std::to_string(EIO) + " 0"},
      {"run_process", 0, [&] {
         const pal::ProcessResult r = os.run_process("Torvane.exe show", w_->exe_dir(), 5000);
         return std::to_string(static_cast<int>(r.status)) + " " + std::to_string(r.error);
       }, std::to_string(static_cast<int>(pal::RunStatus::failed_to_start)) + " " +
              std::to_string(ENOENT)},
      {"reg_get", 0, [&] {
         std::string v = "stale";
         const pal::RegStatus st = os.reg_get(kKey, "snm_findnc", v);
         return std::to_string(static_cast<int>(st)) + " " + v;
       }, std::to_string(static_cast<int>(pal::RegStatus::error)) + " stale"},
      {"reg_set", 0, [&] {
         w_->reg_preset(kKey, "snm_findnc", "1");
         const bool ok = os.reg_set(kKey, "snm_findnc", "2");
         std::string v;
         w_->reg_value(kKey, "snm_findnc", v);
         return std::to_string(ok) + " " + v;
       }, "0 1"},
      {"reg_delete", 0, [&] {
         w_->reg_preset(kKey, "snm_findnc", "1");
         const pal::RegStatus st = os.reg_delete(kKey, "snm_findnc");
         std::string v;
         return std::to_string(static_cast<int>(st)) + " " +
                std::to_string(w_->reg_value(kKey, "snm_findnc", v));
       }, std::to_string(static_cast<int>(pal::RegStatus::error)) + " 1"},
      {"reg_list", 0, [&] {
         std::vector<std::string> names{"stale"};
         const pal::RegStatus st = os.reg_list(kKey, names);
         return std::to_string(static_cast<int>(st)) + " " + std::to_string(names.size());
       }, std::to_string(static_cast<int>(pal::RegStatus::error)) + " 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string healthy = c.run();
    EXPECT_NE(healthy, c.answer) << "the machine answers alike: the case shows nothing";
    const int id = w_->faults().fail(c.call, c.error);
    EXPECT_EQ(c.run(), c.answer);
    w_->faults().clear(id);
    EXPECT_EQ(c.run(), healthy);
  }
}

// A failed call is in the world's record as the machine records the call it stands for.
TEST_F(FaultOsTest, FailedCallsAreInTheWorldsRecord) {
  w_->faults().add({.call = "reg_set", .when = FaultOs::registry_at(kKey), .times = 1});
  w_->faults().fail_next("run_process", 1, EACCES);
  w_->faults().fail_next("ping", 1);
  w_->faults().fail_next("adapters", 1);
  EXPECT_FALSE(pal::os().reg_set(kKey, "snm_findnc", "2"));
  EXPECT_EQ(pal::os().run_process("Torvane.exe show", w_->exe_dir(), 5000).error, EACCES);
  EXPECT_EQ(pal::os().ping("198.18.5.5"), pal::kPingNotSent);
  std::vector<pal::Adapter> list;
  EXPECT_EQ(pal::os().adapters(list), EIO);

  const auto writes = w_->reg_writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].failed);
  EXPECT_EQ(writes[0].value, "2");
  const auto runs = w_->process_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].cmd_line, "Torvane.exe show");
  EXPECT_EQ(runs[0].status, pal::RunStatus::failed_to_start);
  EXPECT_EQ(runs[0].timeout_ms, 5000u);
  EXPECT_EQ(w_->pings(), std::vector<std::string>{"198.18.5.5"});
  std::vector<std::string> kinds;
  for (const auto& e : w_->events())
    if (e.kind != "clock") kinds.push_back(e.kind + " " + e.args.at(e.kind == "reg" ? 3 : 0));
  EXPECT_EQ(kinds, (std::vector<std::string>{"reg error", "run_start Torvane.exe show",
                                             "run_end Torvane.exe show", "ping 198.18.5.5",
                                             "fault adapters"}));
}

}  // namespace
