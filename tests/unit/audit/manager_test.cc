/*
 * Drives the report manager against a simulated world whose clock, online flag, core answers and
 * faults the cases set. A report goes in through report(), is offered to the core after the queued
 * ones, and is stamped, queued and archived if it is not taken; report(nullptr) is the heartbeat
 * that only works off the queue. Cases compare four views: the offers the core saw, the module's
 * log lines, the queue in memory and the archive read back by a second manager. The world outlives
 * a single manager, so its records are cleared just before the step under test.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include "runtime/os/portable_fs.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audit/HAuditReportMgr.h"
#include "audit_test_util.h"

namespace {

using namespace audit_test;
using pal::sim::World;

// Start of the module's level 2 lines; the helpers below add the number and the text, and the
// cases compare whole lines. Failures are logged at level 1 and are looked up by level1_line().
const char kHead[] = "[2][HAuditReportMgr:";

// The logger's own pointer form, the same on every system.
std::string ptr_text(const void* p) {
  if (!p) return "(nil)";
  char buf[32];
  // Goes through an integer because the output of %p differs between C libraries. The widest
  // result, 0x and 16 digits, fits the buffer.
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

// The total is the queue's length before anything is sent, and ok counts the queued reports that
// were taken. A new report is in neither number: one taken at once on an empty queue logs 0 and 0.
std::string line115(const void* p, int total, int ok) {
  return std::string(kHead) + "115] HAuditReportMgr::report OLD (p_report == " + ptr_text(p) +
         ", HostSecurity::UnauthAccess) total size " + std::to_string(total) + ", report ok size " +
         std::to_string(ok);
}
// The size is that of the queue being written, after deliveries and additions.
std::string line194(int size) {
  return std::string(kHead) + "194] HAuditReportMgr::write_arc size " + std::to_string(size);
}
std::string line303(int b_write) {
  return std::string(kHead) +
         "303] HAuditReportMgr::push_back::filter the repeat empty vector, b_write " +
         std::to_string(b_write);
}

// The evidence of each offer the core saw, with its status.
Strings offers() {
  // An offer reads "evidence/status", for example "b/5"; the first record stands for the whole
  // report, and "-" for a report without records.
  Strings out;
  for (const pal::sim::CoreReport& r : World::get().core_reports()) {
    std::string ev = (r.copy == nullptr || r.copy->empty()) ? "-" : r.copy->front().mstr_evidence.get_str();
    out.push_back(ev + "/" + std::to_string(r.status));
  }
  return out;
}

// Sets up an online world whose core takes what it is offered (status 0; any other status is a
// refusal), so a case states only where it departs from that.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = World::install();
    w.set_online(true);
    w.set_core_status(0);
    // The archive is named after the running test, so no case loads reports that another one left
    // behind.
    name_ = std::string("arc_file\\mgr_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    w.clear_records();
  }
  void init(HAuditReportMgr<Rec>& mgr, int max = 500) {
    mgr.init(HString("HostSecurity"), HString("UnauthAccess"), HString(name_), 173, max);
  }
  // A manager whose queue starts empty whatever an earlier case left in the file.
  void fresh(HAuditReportMgr<Rec>& mgr, int max = 500) {
    // init() loads the archive, so the clearing must follow it. Only memory is emptied; the file
    // keeps its content until the next write. Cases that loop over a table need this, since their
    // rounds share one file.
    init(mgr, max);
    mgr.lt_vt_report_stack.clear();
  }
  // Puts reports into the queue as if they had been queued at the given stamps.
  static void preload(HAuditReportMgr<Rec>& mgr, const Strings& evidence, std::int32_t stamp) {
    // Goes round report(), so nothing is offered, logged or written to the file. "-" gives an
    // empty report, which has no record to carry the stamp.
    for (const std::string& e : evidence) {
      Report r = e == "-" ? Report{} : one(e);
      for (Rec& rec : r) rec.mi_time = stamp;
      mgr.lt_vt_report_stack.push_back(r);
    }
  }
  // Reads the archive through a manager of its own, so the answer owes nothing to the tested one's
  // memory. Its init() adds a log line, so log checks must come before this call.
  Strings file_queue() {
    HAuditReportMgr<Rec> reader;
    init(reader);
    return evidences(reader.lt_vt_report_stack);
  }
  std::string name_;
};

TEST_F(ManagerTest, InitLimitsAndLogLine) {
  // Pairs of the limit asked for and the limit in force: 3 to 10000 is kept, anything outside
  // becomes 100, so 2 and 10001 both give 100.
  const int cases[][2] = {{2, 100}, {3, 3}, {500, 500}, {10000, 10000}, {10001, 100}, {-5, 100}, {0, 100}};
  for (const auto& c : cases) {
    HAuditReportMgr<Rec> mgr;
    EXPECT_FALSE(mgr.b_init);
    EXPECT_EQ(0, mgr.init(HString("HostSecurity"), HString("UnauthAccess"),
                          HString("arc_file\\his_una_outnet"), 173, c[0]));
    EXPECT_TRUE(mgr.b_init);
    EXPECT_EQ(c[1], mgr.i_max_record) << c[0];
    EXPECT_EQ(173, mgr.i_arc_ver);
    EXPECT_EQ("arc_file\\his_una_outnet", mgr.str_arc_file.get_str());
  }
  Strings lines = module_lines("HAuditReportMgr");
  // One line per init(). The first, for a limit of 2, already shows 100: the line gives the
  // corrected value.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ(std::string(kHead) +
                "55] HAuditReportMgr::init str_plug_name HostSecurity, str_cata_name UnauthAccess, "
                "str_arc_file arc_file\\his_una_outnet, i_arc_ver 173, i_max_record 100, read "
                "lt_vt_report_stack size 0",
            lines[0]);
  EXPECT_NE(std::string::npos, lines[2].find(", i_max_record 500, read lt_vt_report_stack size 0"));
}

TEST_F(ManagerTest, InitLoadsPendingReports) {
  HAuditReportMgr<Rec> writer;
  init(writer);
  // The empty report in the middle must survive the round trip in its place, as order and count
  // are part of the queue.
  preload(writer, {"a", "-", "b"}, 1767225000);
  writer.write_arc();
  // Drops the writer's own lines, so that the one line counted below is the second init().
  World::get().clear_records();
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  EXPECT_EQ((Strings{"a", "-", "b"}), evidences(mgr.lt_vt_report_stack));
  EXPECT_EQ(1767225000, mgr.lt_vt_report_stack.front().front().mi_time);
  Strings lines = module_lines("HAuditReportMgr");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("read lt_vt_report_stack size 3")) << lines[0];
}

TEST_F(ManagerTest, NothingBeforeInit) {
  HAuditReportMgr<Rec> mgr;
  Report r = one("a");
  // Without init() each call returns -1 and leaves no trace, neither a log line nor an offer.
  EXPECT_EQ(-1, mgr.report(nullptr));
  EXPECT_EQ(-1, mgr.report(&r));
  EXPECT_EQ(-1, mgr.write_arc());
  EXPECT_EQ(-1, mgr.read_arc());
  EXPECT_TRUE(module_lines("HAuditReportMgr").empty());
  EXPECT_TRUE(World::get().core_reports().empty());
}

TEST_F(ManagerTest, HeartbeatWithNothingToDo) {
  struct Case {
    const char* name;
    bool online;
    Strings queue;
  };
  const Case cases[] = {{"empty queue online", true, {}},
                        {"empty queue offline", false, {}},
                        {"queued but offline", false, {"a", "b"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HAuditReportMgr<Rec> mgr;
    fresh(mgr);
    preload(mgr, c.queue, now_s());
    World::get().set_online(c.online);
    // Cleared after init(), whose own line would otherwise fail the check for a silent heartbeat.
    World::get().clear_records();
    EXPECT_EQ(0, mgr.report(nullptr));
    EXPECT_TRUE(module_lines("HAuditReportMgr").empty());
    EXPECT_TRUE(World::get().core_reports().empty());
    EXPECT_EQ(c.queue, evidences(mgr.lt_vt_report_stack));
  }
}

TEST_F(ManagerTest, HeartbeatStopsAtTheFirstRefusal) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  preload(mgr, {"a", "b", "c"}, now_s());
  // Puts all three reports into the file first, so that the shorter file read back below proves a
  // rewrite.
  mgr.write_arc();
  World& w = World::get();
  w.clear_records();
  // Pushed statuses serve one call each, in order; after them the standing status 0 applies again.
  // So a is taken, b is refused with 5 and c is not offered, which leaves 1 of 3 sent and 2
  // queued.
  w.push_core_status(0);
  w.push_core_status(5);
  EXPECT_EQ(0, mgr.report(nullptr));
  EXPECT_EQ((Strings{"a/0", "b/5"}), offers());
  EXPECT_EQ((Strings{line115(nullptr, 3, 1), line194(2)}), module_lines("HAuditReportMgr"));
  EXPECT_EQ((Strings{"b", "c"}), evidences(mgr.lt_vt_report_stack));
  EXPECT_EQ((Strings{"b", "c"}), file_queue());

  // Everything taken: the queue and the file empty out.
  w.clear_records();
  EXPECT_EQ(0, mgr.report(nullptr));
  EXPECT_EQ((Strings{"b/0", "c/0"}), offers());
  EXPECT_EQ((Strings{line115(nullptr, 2, 2), line194(0)}), module_lines("HAuditReportMgr"));
  EXPECT_TRUE(mgr.lt_vt_report_stack.empty());
  EXPECT_TRUE(file_queue().empty());
}

TEST_F(ManagerTest, HeartbeatRefusedAtOnceWritesNothing) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  preload(mgr, {"a", "b"}, now_s());
  World::get().set_core_status(1);
  World::get().clear_records();
  EXPECT_EQ(0, mgr.report(nullptr));
  EXPECT_EQ((Strings{"a/1"}), offers());
  EXPECT_EQ((Strings{line115(nullptr, 2, 0)}), module_lines("HAuditReportMgr"));
  EXPECT_EQ((Strings{"a", "b"}), evidences(mgr.lt_vt_report_stack));
}

TEST_F(ManagerTest, NewReportTakenAtOnce) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  World::get().set_online(false);  // a new report is offered even offline
  World::get().clear_records();
  Report r = one("new");
  EXPECT_EQ(0, mgr.report(&r));
  EXPECT_EQ((Strings{"new/0"}), offers());
  // A new report carries no age; its time stays 0 in the copy the core gets.
  EXPECT_EQ(0, World::get().core_reports()[0].copy->front().mi_time);
  EXPECT_EQ((Strings{line115(&r, 0, 0)}), module_lines("HAuditReportMgr"));
  EXPECT_TRUE(mgr.lt_vt_report_stack.empty());
}

TEST_F(ManagerTest, NewReportAfterTheQueue) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  preload(mgr, {"a"}, now_s());
  World::get().clear_records();
  Report r = one("new");
  EXPECT_EQ(0, mgr.report(&r));
  // Oldest first: the queue is worked off before the new report is offered, so the core sees
  // reports in the order they arose.
  EXPECT_EQ((Strings{"a/0", "new/0"}), offers());
  EXPECT_EQ((Strings{line115(&r, 1, 1), line194(0)}), module_lines("HAuditReportMgr"));
  EXPECT_TRUE(mgr.lt_vt_report_stack.empty());
}

TEST_F(ManagerTest, NewReportRefusedIsStampedAndQueued) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  World::get().set_core_status(3);
  World::get().clear_records();
  Report r = one("new");
  EXPECT_EQ(0, mgr.report(&r));
  EXPECT_EQ((Strings{"new/3"}), offers());
  // The core saw it unstamped; the queue keeps the moment of queueing.
  EXPECT_EQ(0, World::get().core_reports()[0].copy->front().mi_time);
  EXPECT_EQ((Strings{line115(&r, 0, 0), line194(1)}), module_lines("HAuditReportMgr"));
  ASSERT_EQ(1u, mgr.lt_vt_report_stack.size());
  EXPECT_EQ(now_s(), mgr.lt_vt_report_stack.front().front().mi_time);
  // Ties the stamp to the simulated clock's fixed start, so a stamp taken from the real clock
  // would fail here.
  EXPECT_EQ(1767225600, mgr.lt_vt_report_stack.front().front().mi_time);
  EXPECT_EQ((Strings{"new"}), file_queue());
}

TEST_F(ManagerTest, NewReportNotOfferedAfterARefusal) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  preload(mgr, {"a", "b"}, 1000);
  World::get().set_core_status(1);
  World::get().clear_records();
  Report r = one("new");
  EXPECT_EQ(0, mgr.report(&r));
  // The refusal of a ends the round: b and the new report are not tried, and the new one joins the
  // end so that order holds. Only it gets the present time; a keeps its stamp of 1000.
  EXPECT_EQ((Strings{"a/1"}), offers());
  EXPECT_EQ((Strings{line115(&r, 2, 0), line194(3)}), module_lines("HAuditReportMgr"));
  EXPECT_EQ((Strings{"a", "b", "new"}), evidences(mgr.lt_vt_report_stack));
  EXPECT_EQ(1000, mgr.lt_vt_report_stack.front().front().mi_time);
  EXPECT_EQ(now_s(), mgr.lt_vt_report_stack.back().front().mi_time);
}

TEST_F(ManagerTest, DeliveredAges) {
  const std::int32_t now = now_s();
  struct Case {
    const char* name;
    std::int32_t stamp;
    std::int32_t age;
  };
  // The age is now minus the stamp when that lies from 0 to 7776000 s (90 * 86400), and 0
  // otherwise. For INT_MIN, with now at 1767225600, the difference of 3914709248 becomes
  // -380258048 in 32 bits, and a negative age counts as 0.
  const Case cases[] = {
      {"100 s ago", now - 100, 100},
      {"just now", now, 0},
      {"in the future", now + 50, 0},
      {"90 days ago", now - 7776000, 7776000},
      {"just over 90 days", now - 7776001, 0},
      {"far past wraps", INT_MIN, 0},
      {"far future", INT_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HAuditReportMgr<Rec> mgr;
    fresh(mgr);
    // Two records, to show that the age is worked out for each one and not just for the first.
    Report two{make_rec("a"), make_rec("b")};
    for (Rec& rec : two) rec.mi_time = c.stamp;
    mgr.lt_vt_report_stack.push_back(two);
    World::get().clear_records();
    // Refused first: the queued copy keeps its stamp.
    World::get().push_core_status(1);
    mgr.report(nullptr);
    ASSERT_EQ(1u, mgr.lt_vt_report_stack.size());
    // The age is put into the copy for the core. Were it written into the queued report, the next
    // offer would take an age for a stamp.
    EXPECT_EQ(c.stamp, mgr.lt_vt_report_stack.front()[1].mi_time);
    mgr.report(nullptr);
    const auto seen = World::get().core_reports();
    ASSERT_EQ(2u, seen.size());
    for (const auto& s : seen) {
      ASSERT_EQ(2u, s.copy->size());
      EXPECT_EQ(c.age, (*s.copy)[0].mi_time);
      EXPECT_EQ(c.age, (*s.copy)[1].mi_time);
    }
    EXPECT_TRUE(mgr.lt_vt_report_stack.empty());
  }
}

// The 32-bit stamps wrap on 2038-01-19: a report queued just before and delivered just
// after is 20 seconds old, not 0.
TEST_F(ManagerTest, AgesStayRightAcross2038) {
  World& w = World::get();
  const std::int64_t saved = w.time_ms();
  const std::int64_t wrap_s = 2147483648LL;
  // Queued at 2147483638, the report is delivered at 2147483658, which as a signed 32-bit value is
  // -2147483638. The difference taken modulo 2^32 is 20, the true age.
  w.set_time_ms((wrap_s - 10) * 1000);
  HAuditReportMgr<Rec> mgr;
  fresh(mgr);
  w.set_core_status(1);
  Report r = one("across");
  mgr.report(&r);
  w.set_time_ms((wrap_s + 10) * 1000);
  w.set_core_status(0);
  w.clear_records();
  mgr.report(nullptr);
  // The clock goes back before the ASSERT, which returns on failure and would leave the shifted
  // time to later cases.
  w.set_time_ms(saved);
  ASSERT_EQ(1u, w.core_reports().size());
  EXPECT_EQ(20, w.core_reports()[0].copy->front().mi_time);
}

TEST_F(ManagerTest, QueuedReportAgesOnTheClock) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  World& w = World::get();
  w.set_core_status(1);
  Report r = one("late");
  mgr.report(&r);
  // In milliseconds, so the age delivered below is 100 s.
  w.advance(100000);
  w.set_core_status(0);
  w.clear_records();
  mgr.report(nullptr);
  ASSERT_EQ(1u, w.core_reports().size());
  EXPECT_EQ(100, w.core_reports()[0].copy->front().mi_time);
  EXPECT_TRUE(mgr.lt_vt_report_stack.empty());
}

TEST_F(ManagerTest, FullQueueDropsTheOldest) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  Strings many;
  for (int i = 0; i < 500; ++i) many.push_back("e" + std::to_string(i));
  preload(mgr, many, 1000);
  World::get().set_core_status(1);
  World::get().clear_records();
  Report r = one("new");
  mgr.report(&r);
  ASSERT_EQ(500u, mgr.lt_vt_report_stack.size());
  EXPECT_EQ("e1", mgr.lt_vt_report_stack.front().front().mstr_evidence.get_str());
  EXPECT_EQ("new", mgr.lt_vt_report_stack.back().front().mstr_evidence.get_str());
  EXPECT_EQ((Strings{line115(&r, 500, 0), line194(500)}), module_lines("HAuditReportMgr"));
  EXPECT_EQ(500u, file_queue().size());
}

TEST_F(ManagerTest, EmptyReports) {
  struct Case {
    const char* name;
    int max;
    Strings queue;
    Strings after;
    Strings lines;
  };
  // Only the last entry decides whether an empty report is a repeat: after a, -, b it is not, so
  // with a limit of 3 the oldest goes and -, b, - remains. The repeat test must come before the
  // dropping, or a full queue would lose a for a report that is then not added.
  const Case cases[] = {
      {"empty queue takes it", 500, {}, {"-"}, {line194(1)}},
      {"after a record", 500, {"a"}, {"a", "-"}, {line194(2)}},
      {"repeat filtered", 500, {"a", "-"}, {"a", "-"}, {line303(0)}},
      // A repeated empty report never costs a real one, full queue or not.
      {"repeat with a full queue keeps the queue", 3, {"a", "b", "-"}, {"a", "b", "-"}, {line303(0)}},
      {"full queue", 3, {"a", "-", "b"}, {"-", "b", "-"}, {line194(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HAuditReportMgr<Rec> mgr;
    fresh(mgr, c.max);
    preload(mgr, c.queue, 1000);
    // Every offer is refused, so the queue changes only through the empty report itself.
    World::get().set_core_status(1);
    World::get().clear_records();
    Report empty;
    mgr.report(&empty);
    EXPECT_EQ(c.after, evidences(mgr.lt_vt_report_stack));
    Strings lines = module_lines("HAuditReportMgr");
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // line 115
    EXPECT_EQ(c.lines, lines);
  }
}

TEST_F(ManagerTest, FileWithMoreReportsThanTheCap) {
  HAuditReportMgr<Rec> writer;
  init(writer);
  preload(writer, {"a", "b", "c", "d", "e", "f", "g"}, 1000);
  writer.write_arc();
  HAuditReportMgr<Rec> mgr;
  init(mgr, 3);
  // The limit does not trim what the file holds: all seven are loaded although it is 3. Each
  // report added then pushes out just one, so the size stays at 7 and after x and y the first two,
  // a and b, are gone.
  EXPECT_EQ(7u, mgr.lt_vt_report_stack.size());
  World::get().set_core_status(1);
  for (const char* ev : {"x", "y"}) {
    Report r = one(ev);
    mgr.report(&r);
  }
  EXPECT_EQ((Strings{"c", "d", "e", "f", "g", "x", "y"}), evidences(mgr.lt_vt_report_stack));
}

TEST_F(ManagerTest, WriteFailureKeepsTheQueue) {
  HAuditReportMgr<Rec> mgr;
  mgr.init(HString("HostSecurity"), HString("UnauthAccess"), HString(""), 173, 500);
  World::get().set_core_status(1);
  Report r = one("a");
  // report() returns 0 whether or not the archive could be written; only write_arc() hands the
  // failure to its caller.
  EXPECT_EQ(0, mgr.report(&r));
  EXPECT_EQ(-1, mgr.write_arc());
  EXPECT_EQ((Strings{"a"}), evidences(mgr.lt_vt_report_stack));
}

// The core's call fails (non-zero return) with a status of 0: nothing was delivered.
TEST_F(ManagerTest, AFailedCoreCallIsNoDelivery) {
  World& w = World::get();
  HAuditReportMgr<Rec> mgr;
  fresh(mgr);
  w.set_core_status(0);
  // Serves a single call, hence the second push before the heartbeat. Delivery needs both a return
  // of zero and a status of 0; looking at the status alone would drop the report here.
  w.push_core_return(-1);
  Report r = one("new");
  mgr.report(&r);
  EXPECT_EQ((Strings{"new"}), evidences(mgr.lt_vt_report_stack));
  w.push_core_return(-1);
  mgr.report(nullptr);
  EXPECT_EQ((Strings{"new"}), evidences(mgr.lt_vt_report_stack));
  mgr.report(nullptr);
  EXPECT_TRUE(mgr.lt_vt_report_stack.empty());
  // The new report's own offer, the heartbeat whose call failed, and the one that delivered it.
  EXPECT_EQ(3u, w.core_reports().size());
}

// Finds the failure line by its start, since the path and the system's reason that follow vary.
std::string level1_line(const std::string& text) {
  for (const std::string& t : World::get().log_texts("Quillfern"))
    if (t.rfind("[1][HAuditReportMgr:198] " + text, 0) == 0) return t;
  return "";
}

// A full disk: the rewrite fails, says why, and returns it; the queue stays in memory and
// the next heartbeat writes the file again once the disk has room.
TEST_F(ManagerTest, ArchiveRewriteFailureIsLoggedReturnedAndRetried) {
  World& w = World::get();
  HAuditReportMgr<Rec> mgr;
  fresh(mgr);
  // Leaves a valid archive with an empty queue, the state that must still be readable after the
  // failed rewrites.
  mgr.write_arc();
  w.set_core_status(1);
  // Stays in force until clear_call(), so the write inside report() and the direct one below both
  // meet it.
  w.faults().fail("replace_file", ENOSPC);
  Report r = one("kept");
  EXPECT_EQ(0, mgr.report(&r));
  const std::string line = level1_line("HAuditReportMgr::write_arc failed, ret -4, cannot write ");
  EXPECT_NE(std::string::npos, line.find("No space left on device")) << line;
  EXPECT_EQ(-4, mgr.write_arc());
  EXPECT_EQ((Strings{"kept"}), evidences(mgr.lt_vt_report_stack));
  // The file is swapped in whole or not at all, so it still holds the earlier, empty queue and not
  // a half-written one.
  EXPECT_TRUE(file_queue().empty());
  // No temporary file is left behind by the failed rewrites.
  const std::string path = mgr.archive.path();
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();

  w.faults().clear_call("replace_file");
  mgr.report(nullptr);  // refused again, but the file catches up
  // This heartbeat delivered nothing, which by itself causes no write; the file is written because
  // the earlier attempt is still owed.
  EXPECT_EQ((Strings{"kept"}), file_queue());
  EXPECT_EQ((Strings{"kept"}), evidences(mgr.lt_vt_report_stack));
}

// A rewrite cut short leaves "<name>.tmpXXXXXX"; the next open removes exactly those.
TEST_F(ManagerTest, StaleTemporaryFilesAreRemovedAtOpen) {
  HAuditReportMgr<Rec> writer;
  fresh(writer);
  preload(writer, {"a"}, 1000);
  ASSERT_EQ(0, writer.write_arc());
  namespace fs = std::filesystem;
  const fs::path path = writer.archive.path();
  const fs::path dir = path.parent_path();
  const std::string base = path.filename().string();
  // The form removed is the archive's own name, ".tmp" and exactly six letters or digits.
  const Strings stale = {base + ".tmpAb12Z9", base + ".tmp000000"};
  // Near misses that must stay: five characters, a longer ending, a character that is neither
  // letter nor digit, two other base names and another suffix.
  const Strings others = {base + ".tmpAb12Z",     base + ".tmpAb12Z9.keep", base + ".tmp-b12Z9",
                          "other.tmpAb12Z9",       base + "x.tmpAb12Z9",     base + ".bak"};
  for (const std::string& n : stale) write_bytes((dir / n).string(), {1, 2, 3});
  for (const std::string& n : others) write_bytes((dir / n).string(), {1, 2, 3});
  // This name and the link's below do fit the pattern, so only their kind, not a regular file,
  // keeps them.
  fs::create_directory(dir / (base + ".tmpDIR123"));
  std::error_code link_ec;
  fs::create_symlink(dir / "other.tmpAb12Z9", dir / (base + ".tmpLINK12"), link_ec);
#ifdef _WIN32
  // Wine makes no symbolic links; the rest of the case holds without one.
  const bool with_link = !link_ec;
  if (!with_link) std::printf("CreateSymbolicLinkW unavailable here: %s\n", link_ec.message().c_str());
#else
  ASSERT_FALSE(link_ec) << link_ec.message();
  const bool with_link = true;
#endif

  HAuditReportMgr<Rec> mgr;
  // The clearing happens inside init(), before the first report is handled.
  init(mgr);
  EXPECT_EQ((Strings{"a"}), evidences(mgr.lt_vt_report_stack));
  for (const std::string& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const std::string& n : others) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir / (base + ".tmpDIR123")));
  if (with_link) {
    // Looks at the link itself, where exists() would follow it to its target.
    EXPECT_TRUE(fs::is_symlink(dir / (base + ".tmpLINK12")));
  }
  EXPECT_TRUE(fs::exists(path));
}

// Reports queued by one process are delivered by the next one, ages counting the time
// between. The second process is this binary again, on the same world root.
TEST(AuditRestart, QueuedReportsSurviveARestart) {
  World& w = World::install();
  // The second process finds the archive through this variable; without it, it would build a world
  // elsewhere and see an empty queue.
  ASSERT_NE(nullptr, std::getenv("PAL_SIM_ROOT"));
  w.set_online(false);
  w.set_core_status(1);
  HAuditReportMgr<Rec> mgr;
  // A fixed name, because both processes must open the same archive and the fixture's names differ
  // from test to test.
  mgr.init(HString("HostSecurity"), HString("UnauthAccess"), HString("arc_file\\his_una_outnet"), 173,
           500);
  for (const char* ev : {"first", "second"}) {
    Report r{make_rec(ev, "PID-9", 1)};
    mgr.report(&r);
  }
  ASSERT_EQ(2u, mgr.lt_vt_report_stack.size());
  // Handed to the second process so that it can set its clock relative to the moment of queueing.
  const std::string stamp = std::to_string(mgr.lt_vt_report_stack.front().front().mi_time);

#ifdef _WIN32
  // The second process inherits the world's root and the stamp through the environment.
  char self[MAX_PATH + 1] = {};
  ASSERT_NE(0u, GetModuleFileNameA(nullptr, self, MAX_PATH));
  ASSERT_EQ(0, pal::fs::set_env("PAL_AUDIT_STAMP", stamp.c_str()));
  // _P_WAIT makes the call return the child's exit code, or -1 if it could not be started, so 0
  // covers both.
  const intptr_t code = ::_spawnl(_P_WAIT, self, "audit_unit_tests",
                                  "--gtest_filter=AuditRestart.DISABLED_SecondProcess",
                                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
  EXPECT_EQ(0, code);
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The exec gives the child a fresh image, so only the archive and the environment link the two.
  // If it fails, _exit stops the child from running on through the remaining tests, and 127 fails
  // the parent's check.
  if (child == 0) {
    ::setenv("PAL_AUDIT_STAMP", stamp.c_str(), 1);
    ::execl("/proc/self/exe", "audit_unit_tests", "--gtest_filter=AuditRestart.DISABLED_SecondProcess",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  // The exit code means something only after a normal exit, not after death by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
#endif

  // The first manager still holds both reports in memory, so a new one has to read the file. This
  // check also matters because a skipped case exits with 0 too; the emptied archive shows that
  // delivery took place.
  HAuditReportMgr<Rec> after;
  after.init(HString("HostSecurity"), HString("UnauthAccess"), HString("arc_file\\his_una_outnet"),
             173, 500);
  EXPECT_TRUE(after.lt_vt_report_stack.empty());
}

// Run only by the test above, in a process of its own.
TEST(AuditRestart, DISABLED_SecondProcess) {
  const char* stamp_text = std::getenv("PAL_AUDIT_STAMP");
  // Someone running disabled tests by hand has no stamp and no prepared archive, so the case steps
  // aside.
  if (stamp_text == nullptr) GTEST_SKIP() << "started by QueuedReportsSurviveARestart only";
  const std::int32_t stamp = std::atoi(stamp_text);
  World& w = World::install();
  // One hour after queueing. Widened before the multiplication, since the time in milliseconds
  // does not fit 32 bits.
  w.set_time_ms((static_cast<std::int64_t>(stamp) + 3600) * 1000);
  w.set_online(true);
  w.set_core_status(0);
  HAuditReportMgr<Rec> mgr;
  mgr.init(HString("HostSecurity"), HString("UnauthAccess"), HString("arc_file\\his_una_outnet"), 173,
           500);
  ASSERT_EQ((Strings{"first", "second"}), evidences(mgr.lt_vt_report_stack));
  // A reference into the queue, good only until the heartbeat below removes the report.
  const Rec& kept = mgr.lt_vt_report_stack.front().front();
  EXPECT_EQ(stamp, kept.mi_time);
  EXPECT_EQ("PID-9", kept.mstr_pid.get_str());
  EXPECT_EQ(0x8000, kept.mi_function);
  EXPECT_TRUE(kept.mb_flag);
  EXPECT_EQ(1, kept.mi_offline);
  mgr.report(nullptr);
  const auto seen = w.core_reports();
  ASSERT_EQ(2u, seen.size());
  // The age spans both processes: now is the stamp plus 3600, so each report is 3600 s old.
  for (const auto& s : seen) EXPECT_EQ(3600, s.copy->front().mi_time);
  EXPECT_TRUE(mgr.lt_vt_report_stack.empty());
}

}  // namespace
