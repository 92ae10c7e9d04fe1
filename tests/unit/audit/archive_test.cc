/*
 * Checks how queues of reports are stored as counts followed by records, and what loading does
 * when the counts or the bytes are wrong. Most tests build an image from a list of pieces, read it
 * back and compare the result, or compare written bytes with such an image. The first group works
 * on images in memory; the later one goes through the report manager and a real file, whose header
 * and version are handled by encode_file and decode_file. The tests share the simulated world,
 * which is installed and has its records cleared before each one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <list>

#include "audit/HArchiveNodeVector.h"
#include "audit/HAuditReportMgr.h"
#include "audit/HStringEx.h"
#include "audit_test_util.h"
#include "platform/HFileLog.h"

namespace {

using namespace audit_test;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pal::sim::World::install();
    pal::sim::World::get().clear_records();
  }
};

// An image written by hand: ints and whole records in the given order.
struct Piece {
  // Chooses which of the two other members is written; the unused one is only filler.
  bool is_rec;
  int value;
  Rec rec;
};
Piece I(int v) { return Piece{false, v, Rec()}; }
Piece R(const std::string& ev) { return Piece{true, 0, make_rec(ev)}; }

// Adds no counts of its own: the caller spells them out as integers, which is what lets the tests
// build images whose counts do not match their records.
std::vector<std::uint8_t> image_of(const std::vector<Piece>& pieces) {
  HArchiveMem arc;
  arc.begin_write();
  for (const Piece& p : pieces) {
    if (p.is_rec) {
      // A copy, because attaching the archive changes the record and the pieces are const.
      Rec r = p.rec;
      r.__inter_set_arc_obj(&arc);
      r.arc_write();
    } else {
      arc.write_basic(p.value);
    }
  }
  std::vector<std::uint8_t> out = arc.image();
  arc.end();
  return out;
}

// Compares member by member, so that a failure names the field that was lost. A field added to the
// record needs a line here to be covered.
void expect_same_fields(const Rec& a, const Rec& b) {
  EXPECT_EQ(a.mstr_pid, b.mstr_pid);
  EXPECT_EQ(a.mi_function, b.mi_function);
  EXPECT_EQ(a.mi_time, b.mi_time);
  EXPECT_EQ(a.mb_flag, b.mb_flag);
  EXPECT_EQ(a.mstr_evidence, b.mstr_evidence);
  EXPECT_EQ(a.mi_offline, b.mi_offline);
}

TEST_F(ArchiveTest, WriteNodeVectorNeedsAnOpenImage) {
  HArchiveMem arc;
  Report r = one("e");
  // Without begin_write the call must fail and leave no bytes behind, not even the count.
  EXPECT_EQ(-1, write_node_vector(arc, r));
  EXPECT_TRUE(arc.image().empty());
  arc.begin_write();
  EXPECT_EQ(0, write_node_vector(arc, r));
  EXPECT_EQ(image_of({I(1), R("e")}), arc.image());
}

TEST_F(ArchiveTest, RecordRoundTripKeepsEveryField) {
  const Rec recs[] = {
      make_rec("adapter list\r\nline 2", "{pid-1}", 1),
      make_rec("", "", 0),
      [] {
        Rec r = make_rec("\xe7\xbd\x91\xe7\xbb\x9c evidence", "P", 0);
        r.mi_time = INT_MIN;
        r.mi_function = -7;
        r.mb_flag = false;
        r.mi_offline = INT_MAX;
        return r;
      }(),
  };
  for (const Rec& rec : recs) {
    Report in{rec, rec};
    // Makes the two records differ, so that a reader returning the same one twice, or in the wrong
    // order, is caught.
    in[1].mi_time = 1767225600;
    HArchiveMem arc;
    arc.begin_write();
    ASSERT_EQ(0, write_node_vector(arc, in));
    std::vector<std::uint8_t> image = arc.image();
    arc.end();
    arc.begin_read(image);
    Report out;
    ASSERT_EQ(0, read_node_vector(arc, out));
    ASSERT_EQ(2u, out.size());
    expect_same_fields(in[0], out[0]);
    expect_same_fields(in[1], out[1]);
    // Nothing left over: the reader took exactly the bytes the writer made, which a following
    // report in the same archive depends on.
    EXPECT_EQ(0u, arc.remaining());
  }
}

// A count of zero, below zero or above 5000000 gives an empty, complete report and uses up only
// the count, so the 7 behind it is read next. A count within the limit but beyond the records
// present gives result 0 with complete false, and the records already read are dropped. Only a
// missing count gives -1.
TEST_F(ArchiveTest, ReadNodeVectorCounts) {
  struct Case {
    const char* name;
    std::vector<Piece> image;
    int result;
    Strings evidence;
    bool complete;
    int next;  // the integer read after the call; INT_MIN: none left
  };
  const Case cases[] = {
      {"zero", {I(0), I(7)}, 0, {}, true, 7},
      {"negative", {I(-1), I(7), R("x")}, 0, {}, true, 7},
      {"above limit", {I(5000001), I(7)}, 0, {}, true, 7},
      {"int max", {I(INT_MAX), I(7)}, 0, {}, true, 7},
      {"one", {I(1), R("a"), I(7)}, 0, {"a"}, true, 7},
      {"three", {I(3), R("a"), R("b"), R("c")}, 0, {"a", "b", "c"}, true, INT_MIN},
      {"no count", {}, -1, {}, false, INT_MIN},
      {"fewer records than counted", {I(3), R("a")}, 0, {}, false, INT_MIN},
      {"limit with one record", {I(5000000), R("a")}, 0, {}, false, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HArchiveMem arc;
    arc.begin_read(image_of(c.image));
    // Starts filled, so each case also shows that old content is cleared, even when the call
    // fails.
    Report out = one("stale");
    // Starts as the opposite of what is expected, so the check passes only if the call sets it.
    bool complete = !c.complete;
    EXPECT_EQ(c.result, read_node_vector(arc, out, &complete));
    EXPECT_EQ(c.complete, complete);
    Strings got;
    for (const Rec& r : out) got.push_back(r.mstr_evidence.get_str());
    EXPECT_EQ(c.evidence, got);
    // A read past the end is expected to leave the variable alone, so INT_MIN staying here means
    // that nothing was left.
    int next = INT_MIN;
    arc.read_basic(next);
    EXPECT_EQ(c.next, next);
  }
}

// An empty report shows as "-". A bad record count costs only its own report, but a report cut
// short ends the queue and is left out: for 3, 1, a, 2, b the second report wants two records and
// finds one, so only "a" remains.
TEST_F(ArchiveTest, ReadReportQueue) {
  struct Case {
    const char* name;
    std::vector<Piece> image;
    Strings evidence;
  };
  const Case cases[] = {
      {"empty queue", {I(0)}, {}},
      {"nothing at all", {}, {}},
      {"record then empty", {I(2), I(1), R("a"), I(0)}, {"a", "-"}},
      {"bad counts load empty and go on",
       {I(4), I(5000001), I(-1), I(0), I(1), R("b")}, {"-", "-", "-", "b"}},
      {"damaged report count stops at the end", {I(INT_MAX), I(1), R("a"), I(1), R("b")}, {"a", "b"}},
      {"truncated report stops", {I(3), I(1), R("a"), I(2), R("b")}, {"a"}},
      {"fewer reports than counted", {I(5), I(1), R("a")}, {"a"}},
      {"negative report count", {I(-3), I(1), R("a")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HArchiveMem arc;
    arc.begin_read(image_of(c.image));
    std::list<Report> queue{one("stale")};
    read_report_queue(arc, queue);
    EXPECT_EQ(c.evidence, evidences(queue));
  }
}

// The smallest type log_vector can take here: it calls log() on each element, and the fixed 1
// gives the "[Item:1]" expected below.
struct Item {
  int n;
  void log() const {
    HString line = HFileLog::ins().get(2, "Item", 1);
    line << HString("item ") << HString(n, 10);
    HFileLog::ins().log(line);
  }
};

TEST_F(ArchiveTest, LogVector) {
  const std::string label = "UnauthorizedAccessReport_Local::report Internet";
  const std::string dollars = "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$";
  ASSERT_EQ(29u, dollars.size());
  log_vector(HString(label.c_str()), std::vector<Item>{});
  log_vector(HString(label.c_str()), std::vector<Item>{{5}, {6}});
  Strings got;
  // Keeps only the lines of the two modules under test, so other logging in the world cannot upset
  // the comparison.
  for (const std::string& t : pal::sim::World::get().log_texts("Quillfern"))
    if (t.rfind("[2][HStringEx:", 0) == 0 || t.rfind("[2][Item:", 0) == 0) got.push_back(t);
  // An empty vector still gets its begin and end lines. The 46, 50 and 54 are compared as text, so
  // changing them in the logging code breaks this test.
  EXPECT_EQ((Strings{
                "[2][HStringEx:46] " + dollars + " policy begin " + label + ", size 0",
                "[2][HStringEx:54] " + dollars + " policy end " + label + ", size 0",
                "[2][HStringEx:46] " + dollars + " policy begin " + label + ", size 2",
                "[2][HStringEx:50] " + label + " :0",
                "[2][Item:1] item 5",
                "[2][HStringEx:50] " + label + " :1",
                "[2][Item:1] item 6",
                "[2][HStringEx:54] " + dollars + " policy end " + label + ", size 2",
            }),
            got);
}

// The file manager's view: the archive holds the report count and then each report.
class ArchiveFileTest : public ArchiveTest {
 protected:
  void SetUp() override {
    // Comes first, because the world has to be installed before the path is worked out.
    ArchiveTest::SetUp();
    // Named after the running test, so that no test loads a file left by another.
    name_ = std::string("arc_file\\layout_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Used only to learn which path the name leads to, so tests can read and replace the file
    // directly.
    HArchiveFile probe;
    probe.set_name(HString(name_));
    path_ = probe.path();
  }
  // Also loads the queue from the file, as the tests below rely on: a file has to be in place
  // before this call.
  void init(HAuditReportMgr<Rec>& mgr, int max = 500) {
    mgr.init(HString("HostSecurity"), HString("UnauthAccess"), HString(name_), 173, max);
  }
  std::string name_, path_;
};

TEST_F(ArchiveFileTest, FileHoldsCountsThenRecords) {
  HAuditReportMgr<Rec> mgr;
  init(mgr);
  Report first = one("a");
  first[0].mi_time = 1767225000;
  mgr.lt_vt_report_stack = {first, Report{}};
  ASSERT_EQ(0, mgr.write_arc());
  std::vector<std::uint8_t> image;
  ASSERT_EQ(0, HArchiveFile::decode_file(read_bytes(path_), 173, image));
  // Two reports: the first with one record, the second empty and stored as a bare 0.
  EXPECT_EQ(image_of({I(2), I(1), Piece{true, 0, first[0]}, I(0)}), image);

  HAuditReportMgr<Rec> again;
  init(again);
  ASSERT_EQ(2u, again.lt_vt_report_stack.size());
  ASSERT_EQ(1u, again.lt_vt_report_stack.front().size());
  expect_same_fields(first[0], again.lt_vt_report_stack.front()[0]);
  EXPECT_TRUE(again.lt_vt_report_stack.back().empty());

  // Writing an emptied queue must replace the file with a single 0; otherwise the old reports
  // would come back at the next load.
  mgr.lt_vt_report_stack.clear();
  ASSERT_EQ(0, mgr.write_arc());
  ASSERT_EQ(0, HArchiveFile::decode_file(read_bytes(path_), 173, image));
  EXPECT_EQ(image_of({I(0)}), image);
  HAuditReportMgr<Rec> empty;
  init(empty);
  EXPECT_TRUE(empty.lt_vt_report_stack.empty());
}

TEST_F(ArchiveFileTest, UnreadableFilesLoadAnEmptyQueue) {
  HAuditReportMgr<Rec> writer;
  init(writer);
  writer.lt_vt_report_stack = {one("a"), one("b")};
  ASSERT_EQ(0, writer.write_arc());
  const std::vector<std::uint8_t> good = read_bytes(path_);
  std::vector<std::uint8_t> image;
  ASSERT_EQ(0, HArchiveFile::decode_file(good, 173, image));

  struct Case {
    const char* name;
    bool present;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> flipped = good;
  // One bit changes and the length stays the same, so a length check alone would not notice.
  flipped.back() ^= 0x40;
  const Case cases[] = {
      {"missing", false, {}},
      {"empty file", true, {}},
      {"truncated", true, truncated},
      {"damaged", true, flipped},
      {"other version", true, HArchiveFile::encode_file(172, image)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer's file or the previous case's is still there; without this "missing" would load
    // it.
    std::remove(path_.c_str());
    if (c.present) write_bytes(path_, c.bytes);
    pal::sim::World::get().clear_records();
    HAuditReportMgr<Rec> mgr;
    init(mgr);
    EXPECT_TRUE(mgr.lt_vt_report_stack.empty());
    EXPECT_EQ(-1, mgr.read_arc());
    // The load inside init and the direct read_arc together must leave exactly one line.
    Strings lines = module_lines("HAuditReportMgr");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("read lt_vt_report_stack size 0")) << lines[0];
  }
}

// In the second case 4999999 is within the record limit, so it is believed; only "c" follows, and
// that report is dropped while "a" and "b" stay.
TEST_F(ArchiveFileTest, DamagedReportCountLoadsWhatIsThere) {
  // A report count far beyond the reports present, and a record count beyond the records.
  const std::vector<std::pair<const char*, std::vector<Piece>>> cases = {
      {"huge report count", {I(INT_MAX), I(1), R("a"), I(1), R("b")}},
      {"huge record count", {I(3), I(1), R("a"), I(1), R("b"), I(4999999), R("c")}},
  };
  for (const auto& [name, pieces] : cases) {
    SCOPED_TRACE(name);
    // Encoded properly with the right version, so the file itself is accepted and only the counts
    // inside are wrong.
    write_bytes(path_, HArchiveFile::encode_file(173, image_of(pieces)));
    HAuditReportMgr<Rec> mgr;
    init(mgr);
    EXPECT_EQ((Strings{"a", "b"}), evidences(mgr.lt_vt_report_stack));
  }
}

}  // namespace
