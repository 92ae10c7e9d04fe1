#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "entry/HPluPalisade.h"
#include "monitor/HSuperNetoutMgr.h"
#include "policy/HPalGlobal.h"
#include "runtime/sim/sim_world.h"

namespace {

using pal::PolicyEntry;
using pal::sim::World;
using Strings = std::vector<std::string>;

const char kAgentKey[] = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
// An accepted policy whose block=no is read back as mi_block_type 3. The rows below that accept
// nothing expect this 3 and the pid BASE to be still in force.
const char kBaseline[] = "net=othernet,block=no,audit=no,pop=once";

// Messages (head cut off) of the shared log lines of one module.
Strings module_lines(const std::string& module) {
  Strings out;
  // Only lines that start with level 2 and this module match, so a level 1 line of the same module
  // is left out. "[2][HPluPalisade:...] cmd qvt" comes out as "cmd qvt": the first "] " is the one
  // after the module part, since the bracket after the level is followed by "[".
  const std::string head = "[2][" + module + ":";
  for (const std::string& t : World::get().log_texts("Quillfern")) {
    if (t.rfind(head, 0) != 0) continue;
    out.push_back(t.substr(t.find("] ") + 2));
  }
  return out;
}

// functions and types run in parallel: types[i] is the type code of functions[i]. The settings are
// keyed by the function code, not by that index.
PolicyEntry entry(const std::string& pid, std::vector<int> functions, std::vector<int> types,
                  std::map<int, std::string> settings) {
  return PolicyEntry{pid, std::move(functions), std::move(types), std::move(settings)};
}
// An entry the plugin takes as a candidate: function 0x8000 with a text under the same key. Type 3
// or 4 gets it tried; the table below shows 0, 2 and 5 passed over.
PolicyEntry ours(const std::string& pid, const std::string& text, int type = 3) {
  return entry(pid, {0x8000}, {type}, {{0x8000, text}});
}

// SetUp gives each test a fresh World with no records, but it does not reset the policy record. A
// test that compares against the earlier record has to call baseline() first.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = World::install();
    w.set_online(true);
    w.set_core_status(0);
    w.clear_records();
  }
  // A known accepted policy in force, then a fresh recorder.
  void baseline() {
    // The baseline goes in through the real pick-up, so it leaves log lines of its own. They are
    // cleared last, or they would turn up in the lines a test compares.
    World::get().set_policies({ours("BASE", kBaseline)});
    vtplSetConfig(0, 0, 0, 0, 0);
    ASSERT_EQ("BASE", HPalGlobal::ins()->get_pid().get_str());
    World::get().clear_records();
  }
};

// One row: the entries offered, the exact log lines expected and the record afterwards. enabled is
// false just where at least one text was tried and none was accepted; with no candidate at all the
// record stays enabled.
struct PickUpCase {
  const char* name;
  std::vector<PolicyEntry> entries;
  Strings lines;
  const char* pid;  // the record's pid afterwards
  bool enabled;
  int block;        // the record's mi_block_type afterwards
};

// What the keywords stand for, spelled exactly as the second "cmd" line logs them: "qvt" and
// "super" give kQvt, "hwrm" gives kHwrm. In the record block=card reads back as 1 and block=ip as
// 2.
const std::string kQvt = "net=othernet,block=card,audit=no,pop=once";
const std::string kHwrm = "net=internet,block=card,audit=yes_try,pop=always";
const std::string kIp = "net=internet,block=ip,audit=yes_try,pop=repeat";

const std::vector<PickUpCase>& pick_up_cases() {
  // An entry passed over for its function, type or absent text logs nothing; one that is tried
  // logs "cmd" and its result. In TypeCodeOfTheSameIndex, A has 0x8000 at index 1, where the type
  // is 5, and is passed over though a 3 stands at index 0; B has it at index 0 with type 4 and is
  // taken.
  static const std::vector<PickUpCase> cases = {
      {"NoEntries", {}, {}, "BASE", true, 3},
      {"NoOwnFunction", {entry("A", {0x4000, 1}, {3, 3}, {{0x4000, kIp}, {1, kIp}})}, {}, "BASE", true, 3},
      {"WrongTypeCodes", {ours("A", kIp, 2), ours("B", kIp, 5), ours("C", kIp, 0)}, {}, "BASE", true, 3},
      {"NoSettingText", {entry("A", {0x8000}, {3}, {{0x4000, kIp}})}, {}, "BASE", true, 3},
      {"TypeFour", {ours("A", kIp, 4)}, {"cmd " + kIp, "set_policy return: 0"}, "A", true, 2},
      {"TypeCodeOfTheSameIndex",
       {entry("A", {1, 0x8000}, {3, 5}, {{0x8000, kIp}}), entry("B", {0x8000, 1}, {4, 2}, {{0x8000, kIp}})},
       {"cmd " + kIp, "set_policy return: 0"}, "B", true, 2},
      {"Qvt", {ours("A", "qvt")}, {"cmd qvt", "cmd " + kQvt, "set_policy return: 0"}, "A", true, 1},
      {"Super", {ours("A", "super")}, {"cmd super", "cmd " + kQvt, "set_policy return: 0"}, "A", true, 1},
      {"Hwrm", {ours("A", "hwrm")}, {"cmd hwrm", "cmd " + kHwrm, "set_policy return: 0"}, "A", true, 1},
      {"KeywordLetterCaseFolded", {ours("A", "SuPeR")}, {"cmd SuPeR", "cmd " + kQvt, "set_policy return: 0"},
       "A", true, 1},
      {"KeywordWithBlankIsText", {ours("A", "qvt ")}, {"cmd qvt ", "set_policy return: -1"}, "BASE", false,
       3},
      {"RejectedThenAccepted",
       {ours("A", "net=internet,block=ip,audit=no"), ours("B", kIp)},
       {"cmd net=internet,block=ip,audit=no", "set_policy return: -4", "cmd " + kIp, "set_policy return: 0"},
       "B", true, 2},
      {"FirstAcceptedEndsTheVisit", {ours("A", kIp), ours("B", "hwrm")}, {"cmd " + kIp, "set_policy return: 0"},
       "A", true, 2},
      {"AllRejected",
       {ours("A", "net=x"), entry("B", {0x8000}, {4}, {{0x8000, "net=a,block=ip,audit=no,pop=once,bad"}})},
       {"cmd net=x", "set_policy return: -2", "cmd net=a,block=ip,audit=no,pop=once,bad",
        "set_policy return: -5"},
       "BASE", false, 3},  // the refused text keeps no block kind of its own
  };
  return cases;
}

// GoogleTest finds this by its name and signature and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const PickUpCase& c, std::ostream* os) { *os << c.name; }

class PickUpTest : public EntryTest, public ::testing::WithParamInterface<PickUpCase> {};

TEST_P(PickUpTest, VisitsCandidatesInOrder) {
  const PickUpCase& c = GetParam();
  // The record carries over from one row to the next. Without this step, rows that accept nothing
  // would see the pid and block type of the row before.
  baseline();
  World::get().set_policies(c.entries);
  // The call returns 0 for every row, even when all texts are refused; the refusal shows only in
  // the log and in mb_enable.
  EXPECT_EQ(0, vtplSetConfig(1, 2, 3, 4, 5));
  // The whole list is compared, so a further candidate tried after the first accepted one would
  // fail the row as well.
  EXPECT_EQ(c.lines, module_lines("HPluPalisade"));
  HPalGlobal* rec = HPalGlobal::ins();
  EXPECT_EQ(c.pid, rec->get_pid().get_str());
  EXPECT_EQ(c.enabled, rec->mb_enable.load());
  EXPECT_EQ(c.block, rec->mi_block_type.load());
  // Holds also for rows that accept nothing, because baseline() has already had a policy accepted.
  EXPECT_TRUE(g_monitor_started.load());
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Entries, PickUpTest, ::testing::ValuesIn(pick_up_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryTest, HwrmIsParsedAsItsPolicyText) {
  World::get().set_policies({ours("H", "hwrm")});
  vtplSetConfig(0, 0, 0, 0, 0);
  HPalGlobal* rec = HPalGlobal::ins();
  // mi_net_type is read as a plain field, unlike the other three, which are loaded; m_mutex is
  // held for it. From kHwrm, internet gives 1, card 1, yes_try 2 and always 3.
  HIEUtil::RecMutexLock lock(rec->m_mutex);
  EXPECT_EQ(1, rec->mi_net_type);
  EXPECT_EQ(1, rec->mi_block_type.load());
  EXPECT_EQ(2, rec->mi_audit_type.load());
  EXPECT_EQ(3, rec->mi_pop_type.load());
}

TEST_F(EntryTest, MonitorStartsOnceOnTheFirstAcceptedPolicy) {
  World& w = World::get();
  w.set_policies({ours("A", "net=x")});
  vtplSetConfig(0, 0, 0, 0, 0);
  // An earlier test in the same process may already have started the monitor, and then there is
  // nothing to check here. When this test runs alone, the refused "net=x" must leave the monitor
  // stopped.
  if (!g_monitor_started.load()) {
    // Nothing accepted yet in this process: no monitor.
    EXPECT_FALSE(HSuperNetoutMgr::ins()->isAlive());
  }
  w.set_policies({ours("B", kIp)});
  vtplSetConfig(0, 0, 0, 0, 0);
  EXPECT_TRUE(g_monitor_started.load());
  EXPECT_TRUE(HSuperNetoutMgr::ins()->isAlive());
  ASSERT_TRUE(w.settle());
  // Counted only after settle() succeeds; this number is the yardstick for the later calls.
  const int live = w.live_threads();
  EXPECT_GE(live, 1);

  // Later pick-ups, also from several host threads at once, only change the record.
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [] { return vtplSetConfig(0, 0, 0, 0, 0); }));
  for (auto& f : calls) EXPECT_EQ(0, f.get());
  ASSERT_TRUE(w.settle());
  // A second monitor started by one of the four concurrent calls would raise the count.
  EXPECT_EQ(live, w.live_threads());
  EXPECT_EQ("B", HPalGlobal::ins()->get_pid().get_str());
}

TEST_F(EntryTest, InitHandsOverTheNameAndPreparesTheManager) {
  World::get().set_policies({ours("A", kIp)});
  HChar buf1[32], buf2[32];
  for (int i = 0; i < 32; ++i) buf1[i] = buf2[i] = u'x';
  EXPECT_EQ(0, vtplInit(buf1, buf2, 77));
  for (HChar* buf : {buf1, buf2}) {
    EXPECT_EQ(HString::string_type(HString(u"Palisade").units()), HString::string_type(buf));
    EXPECT_EQ(u'x', buf[9]);
  }
  EXPECT_EQ("Palisade", g_plugin_name.get_str());
  const auto& mgr = HPalGlobal::ins()->m_audit_mgr;
  EXPECT_TRUE(mgr.b_init);
  EXPECT_EQ("HostSecurity", mgr.str_plug_name.get_str());
  EXPECT_EQ("UnauthAccess", mgr.str_cata_name.get_str());
  EXPECT_EQ("arc_file\\his_una_outnet", mgr.str_arc_file.get_str());
  EXPECT_EQ(173, mgr.i_arc_ver);
  EXPECT_EQ(500, mgr.i_max_record);
  EXPECT_EQ((Strings{"HAuditReportMgr::init str_plug_name HostSecurity, str_cata_name UnauthAccess, "
                     "str_arc_file arc_file\\his_una_outnet, i_arc_ver 173, i_max_record 500, read "
                     "lt_vt_report_stack size 0"}),
            module_lines("HAuditReportMgr"));
  EXPECT_EQ((Strings{"cmd " + kIp, "set_policy return: 0"}), module_lines("HPluPalisade"));
  EXPECT_EQ("A", HPalGlobal::ins()->get_pid().get_str());
}

TEST_F(EntryTest, HeartbeatsFlushUnderTheRecordLock) {
  World& w = World::get();
  w.set_policies({});
  HChar buf1[16], buf2[16];
  vtplInit(buf1, buf2, 0);
  HPalGlobal* rec = HPalGlobal::ins();
  // Both functions must pass the same check. Each round queues its own report and clears the
  // records, so that exactly one core report is expected each time.
  for (auto* flush : {&vtplInit2, &vtplHeartbeat}) {
    {
      HIEUtil::RecMutexLock lock(rec->m_mutex);
      UnauthorizedAccessReport_Local r;
      r.mstr_evidence = HString("pending");
      rec->m_audit_mgr.lt_vt_report_stack.push_back({r});
    }
    w.clear_records();
    rec->m_mutex.lock();
    // The flush runs on another thread so that it has to wait for the lock held here. Still
    // unfinished after 50 ms and with no core report, it has not got past the lock.
    auto done = std::async(std::launch::async, flush);
    EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(50)));
    EXPECT_TRUE(w.core_reports().empty());
    // Must come before done.get(), which would otherwise wait for a thread that is itself waiting
    // for this lock.
    rec->m_mutex.unlock();
    EXPECT_EQ(0, done.get());
    ASSERT_EQ(1u, w.core_reports().size());
    EXPECT_EQ("pending", w.core_reports()[0].copy->front().mstr_evidence.get_str());
    HIEUtil::RecMutexLock lock(rec->m_mutex);
    EXPECT_TRUE(rec->m_audit_mgr.lt_vt_report_stack.empty());
  }
}

// Host threads flushing and picking up while another thread files incidents the way the
// monitor does (m_mutex around the manager): no report is lost or doubled. For tsan.
TEST_F(EntryTest, HeartbeatsPickUpsAndFilingTogether) {
  World& w = World::get();
  w.set_policies({ours("C", kIp)});
  HChar buf1[16], buf2[16];
  vtplInit(buf1, buf2, 0);
  HPalGlobal* rec = HPalGlobal::ins();
  {
    // Reports left in the process-wide record by earlier tests would be sent too and upset the
    // count of 40.
    HIEUtil::RecMutexLock lock(rec->m_mutex);
    rec->m_audit_mgr.lt_vt_report_stack.clear();
  }
  w.clear_records();
  constexpr int kReports = 40;
  std::vector<std::future<void>> jobs;
  jobs.push_back(std::async(std::launch::async, [rec] {
    for (int i = 0; i < kReports; ++i) {
      UnauthorizedAccessReport_Local r;
      r.mstr_pid = rec->get_pid();
      r.mstr_evidence = HString("ev" + std::to_string(i));
      std::vector<UnauthorizedAccessReport_Local> report{r};
      // Taken anew for each report, so that flushes and pick-ups can get in between two filings.
      HIEUtil::RecMutexLock lock(rec->m_mutex);
      rec->m_audit_mgr.report(&report);
    }
  }));
  for (int t = 0; t < 3; ++t) {
    jobs.push_back(std::async(std::launch::async, [t] {
      for (int i = 0; i < 30; ++i) {
        if (t == 0) vtplHeartbeat();
        if (t == 1) vtplInit2();
        if (t == 2) vtplSetConfig(0, 0, 0, 0, 0);
      }
    }));
  }
  for (auto& j : jobs) j.get();
  std::set<std::string> seen;
  int taken = 0;
  for (const auto& r : w.core_reports()) {
    // Only reports with status 0 count as taken; a failed attempt may be followed by another for
    // the same report.
    if (r.status != 0) continue;
    ++taken;
    seen.insert(r.copy->front().mstr_evidence.get_str());
  }
  // Both numbers are needed. One report sent twice gives 41 taken but 40 distinct; one lost and
  // another doubled gives 40 taken but 39 distinct.
  EXPECT_EQ(kReports, taken);
  EXPECT_EQ(static_cast<std::size_t>(kReports), seen.size());
  EXPECT_EQ("C", rec->get_pid().get_str());
}

// A store that fails says so in the log (level 1); the marker it may hold is not
// reported as handled.
TEST_F(EntryTest, UninstallWithAFailingStoreLogsIt) {
  struct Case {
    const char* op;
    const char* line;
  } cases[] = {
      {"get", "snm_findnc cannot be read for uninstall (registry store failed)"},
      {"delete", "snm_findnc cannot be deleted for uninstall (registry store failed)"},
  };
  World& w = World::get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    w.reg_preset(kAgentKey, "snm_findnc", "2026-01-01 00:00:00");
    w.faults().add({.call = std::string("reg_") + c.op,
                    .when = pal::sim::FaultOs::registry_at(kAgentKey, "snm_findnc")});
    w.clear_records();
    EXPECT_EQ(0, vtplUninstall(0));
    w.faults().clear_call("reg_*");
    int found = 0;
    for (const std::string& t : w.log_texts("Quillfern"))
      found += t.find("][HPluPalisade:") != std::string::npos && t.rfind("[1]", 0) == 0 &&
               t.find(c.line) != std::string::npos;
    EXPECT_EQ(1, found);
    EXPECT_TRUE(module_lines("HPluPalisade").empty());
    std::string value;
    EXPECT_TRUE(w.reg_value(kAgentKey, "snm_findnc", value));
  }
}

TEST_F(EntryTest, Uninstall) {
  struct Case {
    const char* name;
    int flag;
    bool marker;
    bool deleted;
  };
  // Only the low byte of the flag counts: 0x7F01 & 0xFF is 1 and keeps the marker, while 0x100 &
  // 0xFF is 0 and lets it be deleted.
  const Case cases[] = {
      {"flag set", 1, true, false},
      {"flag in the low byte only", 0x7F01, true, false},
      {"no marker", 0, false, false},
      {"marker", 0, true, true},
      {"high bits ignored", 0x100, true, true},
  };
  World& w = World::get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reg_preset(kAgentKey, "snm_local_me", "AA:BB:CC:DD:EE:FF");
    if (c.marker) {
      w.reg_preset(kAgentKey, "snm_findnc", "2026-01-01 00:00:00");
    } else {
      w.reg_delete(kAgentKey, "snm_findnc");
    }
    // Comes after the presets, so that the operations and lines read below stem from the uninstall
    // call.
    w.clear_records();
    const std::int64_t before = w.time_ms();
    EXPECT_EQ(0, vtplUninstall(c.flag));
    const std::int64_t slept = w.time_ms() - before;
    std::string value;
    const bool present = w.reg_value(kAgentKey, "snm_findnc", value);
    Strings ops;
    for (const auto& op : w.reg_ops())
      if (op.name == "snm_findnc" && op.key == kAgentKey) ops.push_back(op.op);
    if (c.deleted) {
      EXPECT_FALSE(present);
      EXPECT_EQ((Strings{"get", "delete"}), ops);
      EXPECT_EQ((Strings{"Find snm_findnc, delete it for uninstall.... "}), module_lines("HPluPalisade"));
      // The World's clock moves by 5000 only when a marker was deleted; the other rows must not
      // wait at all.
      EXPECT_EQ(5000, slept);
    } else {
      EXPECT_EQ(c.marker, present);
      EXPECT_TRUE(module_lines("HPluPalisade").empty());
      EXPECT_EQ(0, slept);
      // With the flag set the registry is not touched at all. Without it, looking for an absent
      // marker is allowed, but deleting is not.
      if (c.flag & 0xFF) {
        EXPECT_TRUE(w.reg_ops().empty());
      } else {
        EXPECT_EQ(0, std::count(ops.begin(), ops.end(), "delete"));
      }
    }
  }
}

TEST(PluginLibrary, ExportsExactlyTheFiveEntryPoints) {
#ifdef _WIN32
  GTEST_SKIP() << "the DLL's export table is read by objdump on the build machine "
                  "(win32_dll_exports_and_machine)";
#endif
  FILE* p = ::popen("nm -D --defined-only '" PAL_PLUGIN_SO "' 2>&1", "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ASSERT_EQ(0, ::pclose(p)) << out;
  std::set<std::string> functions;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    if (!(fields >> addr >> type >> name)) continue;
    if (type == "T" || type == "t" || type == "W" || type == "i") functions.insert(name);
  }
  EXPECT_EQ((std::set<std::string>{"vtplHeartbeat", "vtplInit", "vtplInit2", "vtplSetConfig",
                                   "vtplUninstall"}),
            functions)
      << out;
}

}  // namespace
