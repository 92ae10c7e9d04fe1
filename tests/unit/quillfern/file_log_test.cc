/*
 * Tests the file logger on two outputs at once: the log file on disk, and the in-memory record
 * that WorldView keeps of each line as a pair of log name and text. Tests use either the shared
 * logger from ins() or a private HFileLog that is given a folder and a name through set_path. They
 * cover formatting, stamping, folder creation, rotation, cutting of long lines and concurrent
 * writers. The record must be complete even where the file is not, after a failed open or a
 * rotation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/HFileLog.h"
#include "tests/unit/quillfern/world_view.h"

namespace {

using qftest::WorldView;
using qftest::file_exists;
using qftest::file_lines;
using qftest::slurp;

// The record belongs to the whole process, so it is emptied before each test; the exact line
// counts below depend on that. The clock and the shared logger are not reset.
class FileLogTest : public testing::Test {
 protected:
  void SetUp() override { WorldView::get().clear_log_lines(); }
  WorldView& os() { return WorldView::get(); }
};

TEST_F(FileLogTest, HeadOfALine) {
  EXPECT_EQ(HFileLog::ins().get(2, "HPalGlobal", 118).get_str(), "[2][HPalGlobal:118] ");
  EXPECT_EQ(HFileLog::ins().get(1, nullptr, -3).get_str(), "[1][:-3] ");
}

TEST_F(FileLogTest, FormatIsTypeSafe) {
  int x = 0;
  char expect_ptr[32];
  // The address differs from run to run, so the expected text is made with the C library's own %p.
  std::snprintf(expect_ptr, sizeof expect_ptr, "%p", static_cast<void*>(&x));
  using A = std::vector<HFileLog::FormatArg>;
  // Arguments are used up in order. One that is missing or of the wrong kind leaves a note in the
  // text, surplus ones are dropped, and an unknown conversion is copied as it stands.
  struct Case {
    const char* fmt;
    A args;
    std::string want;
  } cases[] = {
      {"a %s b", {HString(u"x")}, "a x b"},
      {"%d|%d", {-5LL, 2147483647LL}, "-5|2147483647"},
      {"%d%%", {50LL}, "50%"},
      {"%p", {static_cast<const void*>(nullptr)}, "(nil)"},
      {"%p", {static_cast<const void*>(&x)}, expect_ptr},
      {"%s %s", {HString(u"a")}, "a (missing)"},
      {"%d", {}, "(missing)"},
      {"%d", {HString(u"7")}, "(not %d)"},
      {"%s", {5LL}, "(not %s)"},
      {"%p", {5LL}, "(not %p)"},
      {"%x %", {}, "%x %"},
      {"no args", {HString(u"extra")}, "no args"},
      {"\xC3\xA9 %s", {HString("\xE2\x82\xAC")}, "\xC3\xA9 \xE2\x82\xAC"},
      {"", {}, ""},
      {nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt ? c.fmt : "(null)");
    EXPECT_EQ(HFileLog::format(c.fmt, c.args).get_str(), c.want);
  }
}

TEST_F(FileLogTest, FormattingFormWritesHeadAndValues) {
  HFileLog log;
  log.set_path(HString(os().fresh_dir("fmt")), HString(u"F"));
  const HChar* none = nullptr;
  int* null_ptr = nullptr;
  // The five values fill %p, three %s and %d. The null text prints as nothing, the null pointer as
  // (nil), and %u is not a known conversion, so it stays in the line.
  log.log(2, "HAuditReportMgr", 115, "p %p, %s::%s [%s] size %d %u", null_ptr, HString(u"plug"),
          u"cata", none, 3u);
  auto lines = os().log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "F");
  EXPECT_EQ(lines[0].second, "[2][HAuditReportMgr:115] p (nil), plug::cata [] size 3 %u");
}

TEST_F(FileLogTest, SharedLoggerStampsFileLinesOnly) {
  // The added 3723456 ms are 1 h, 2 min, 3 s and 456 ms.
  os().now = 1767225600000LL + 3723456;  // 2026-01-01 01:02:03.456 UTC
  HFileLog::ins().log(HString(u"hello"));
  auto lines = file_lines(os().log_dir() + "/Quillfern.log");
  ASSERT_FALSE(lines.empty());
  // The shared file may already hold lines of earlier tests, so only the last one is compared.
  EXPECT_EQ(lines.back(), "2026-01-01 01:02:03.456 hello");
  auto rec = os().log_lines();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0], std::make_pair(std::string("Quillfern"), std::string("hello")));
}

TEST_F(FileLogTest, PrivateLoggerMakesItsFolderAndWritesVerbatim) {
  std::string base = os().fresh_dir("private");
  // The backslashes must be taken as folder separators, and both missing levels must be created.
  std::string win_style = base + "\\log\\deeper";
  HFileLog log;
  EXPECT_EQ(log.set_path(HString(win_style), HString(u"NetOut")), 0);
  log.log(HString(u"[2026-01-01 00:00:00]first"));
  log.log(HString(u"second"));
  EXPECT_EQ(slurp(base + "/log/deeper/NetOut.log"), "[2026-01-01 00:00:00]first\nsecond\n");
  auto rec = os().log_lines();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1], std::make_pair(std::string("NetOut"), std::string("second")));
}

TEST_F(FileLogTest, UnwritablePlacesDropFileLinesButNotTheRecord) {
  std::string base = os().fresh_dir("bad");
  // A plain file where a folder is needed, and below it a folder where the log file should be,
  // make the logger fail whatever rights the test runs with.
  qftest::spit(base + "/plain", "x");
  std::filesystem::create_directories(base + "/dir/Taken.log");
  struct Case {
    std::string folder;
    const char* name;
  } cases[] = {
      {base + "/plain/sub", "Sub"},  // a folder that cannot be made
      {base + "/dir", "Taken"},      // a file that cannot be opened
      {"", "Nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    os().clear_log_lines();
    HFileLog log;
    log.set_path(HString(c.folder), HString(c.name));
    log.log(HString(u"one"));
    log.log(HString(u"two"));
    auto rec = os().log_lines();
    // Two entries show that the failure at the first line does not silence the logger for the
    // second.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0], std::make_pair(std::string(c.name), std::string("one")));
  }
  EXPECT_FALSE(file_exists(base + "/plain/sub"));
}

TEST_F(FileLogTest, RotatesBeforeALineWouldPassTheLimit) {
  std::string dir = os().fresh_dir("rotate");
  const std::string path = dir + "/R.log";
  // An older file counts: 75 bytes already there.
  qftest::spit(path, std::string(24, 'o') + "\n" + std::string(24, 'o') + "\n" +
                         std::string(24, 'o') + "\n");
  qftest::spit(path + ".1", "ancient\n");
  HFileLog log;
  log.set_max_file_len(100);
  log.set_path(HString(dir), HString(u"R"));
  auto line = [](char c) { return HString(std::string(24, c)); };  // 25 bytes with newline
  log.log(line('a'));  // exactly 100: stays
  EXPECT_EQ(file_lines(path).size(), 4u);
  EXPECT_EQ(slurp(path + ".1"), "ancient\n");
  log.log(line('b'));  // would pass: the file moves to .1, replacing the older one
  EXPECT_EQ(file_lines(path + ".1").size(), 4u);
  EXPECT_EQ(file_lines(path + ".1").back(), std::string(24, 'a'));
  EXPECT_EQ(slurp(path), std::string(24, 'b') + "\n");
  // The file holds b, 25 bytes; c, d and e fill it to exactly 100. Then f would make 125, so the
  // four lines move to .1, the previous .1 with a is lost, and f starts a new file.
  for (char c : {'c', 'd', 'e', 'f'}) log.log(line(c));
  EXPECT_EQ(slurp(path), std::string(24, 'f') + "\n");
  EXPECT_EQ(file_lines(path + ".1"),
            (std::vector<std::string>{std::string(24, 'b'), std::string(24, 'c'),
                                      std::string(24, 'd'), std::string(24, 'e')}));
  // A line longer than the limit still gets written, alone in a fresh file.
  log.log(HString(std::string(300, 'g')));
  EXPECT_EQ(slurp(path), std::string(300, 'g') + "\n");
}

TEST_F(FileLogTest, LongLinesAreCutToTheLimit) {
  struct Case {
    // Zero means no limit.
    int max;
    std::u16string line;
    std::string want;
  } cases[] = {
      {5, u"abcdefgh", "abcde"},
      {5, u"abcde", "abcde"},
      {3, u"\u00E9\u00E9\u00E9\u00E9\u00E9", "\xC3\xA9\xC3\xA9\xC3\xA9"},  // characters, not bytes
      {3, std::u16string{u'a', u'b', 0xD83D, 0xDE00}, "ab"},  // a pair is never split
      {0, u"unlimited", "unlimited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    os().clear_log_lines();
    std::string dir = os().fresh_dir("cut");
    HFileLog log;
    log.set_path(HString(dir), HString(u"C"));
    log.set_max_line_len(c.max);
    log.log(HString(HString::string_type(c.line.begin(), c.line.end())));
    EXPECT_EQ(slurp(dir + "/C.log"), c.want + "\n");
    ASSERT_EQ(os().log_lines().size(), 1u);
    // The cut comes before both outputs, so the record gets the shortened text as well.
    EXPECT_EQ(os().log_lines()[0].second, c.want);
  }
}

TEST_F(FileLogTest, SharedLoggerCutsAt8192ByDefault) {
  HFileLog::ins().log(HString(std::string(9000, 'z')));
  ASSERT_EQ(os().log_lines().size(), 1u);
  EXPECT_EQ(os().log_lines()[0].second.size(), 8192u);
}

// Eight threads write lines of many lengths; every line must arrive whole and alone.
class FileLogThreadsTest : public FileLogTest, public testing::WithParamInterface<std::uint64_t> {};

TEST_P(FileLogThreadsTest, LinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::string dir = os().fresh_dir("threads");
  HFileLog log;
  if (GetParam()) log.set_max_file_len(GetParam());
  log.set_path(HString(dir), HString(u"T"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        // Length and letter follow from thread and line number, so a torn or mixed line can be
        // recognised. For t = 1 and i = 10 the sum is 381, which gives 382 times the letter b.
        std::string body(static_cast<std::size_t>(1 + (i * 37 + t * 11) % 400),
                         static_cast<char>('a' + t));
        log.log(HString("T" + std::to_string(t) + "-" + std::to_string(i) + ":" + body + "."));
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::regex shape("T([0-7])-([0-9]+):([a-h]+)\\.");
  std::set<std::pair<int, int>> seen;
  std::size_t file_line_count = 0;
  for (const std::string& path : {dir + "/T.log", dir + "/T.log.1"}) {
    if (GetParam()) {
      EXPECT_LE(slurp(path).size(), GetParam()) << path;
    }
    for (const auto& line : file_lines(path)) {
      ++file_line_count;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
      int t = std::stoi(m[1]);
      int i = std::stoi(m[2]);
      EXPECT_EQ(m[3].str(), std::string(static_cast<std::size_t>(1 + (i * 37 + t * 11) % 400),
                                        static_cast<char>('a' + t)));
      EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << line.substr(0, 20);
    }
  }
  // With the limit, older lines are lost whenever .1 is replaced, so the total can be checked only
  // without it.
  if (!GetParam()) {
    EXPECT_EQ(file_line_count, static_cast<std::size_t>(kThreads * kLines));
  }
  // Rotation never touches the record, so here the full 2400 lines are due in both runs.
  EXPECT_EQ(os().log_lines().size(), static_cast<std::size_t>(kThreads * kLines));
}

// Zero leaves set_max_file_len uncalled. The 2400 lines come to roughly half a megabyte, so 64 KiB
// forces several rotations while the threads write.
INSTANTIATE_TEST_SUITE_P(Limits, FileLogThreadsTest, testing::Values(0u, 64u * 1024u));

}  // namespace
