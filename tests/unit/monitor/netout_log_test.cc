// The NetOut log: its folder and file, the "[time]" head, the limits, and a single
// creation when several threads write their first lines at once.
#include <filesystem>
#include <fstream>
#include <thread>

#include "monitor_fixture.h"
#include "platform/HUtil.h"

namespace montest {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty list, and a newline at the end adds no extra entry,
// so the size of the result is the number of lines written.
std::vector<std::string> file_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

fs::path netout_file() { return fs::path(world().exe_dir()) / "log" / "NetOut.log"; }

class NetOutLogTest : public MonitorTest {};

TEST_F(NetOutLogTest, WritesTimeHeadAndReturnsTheSameUnchangedText) {
  HString msg("block engaged");
  HString& back = log_net_out(msg);
  EXPECT_EQ(&back, &msg);
  EXPECT_EQ("block engaged", msg.get_str());

  // This reads the clock again after the write, so the exact comparison needs get_now to give the
  // same text both times.
  const std::string expected = "[" + HTimeHelper::get_now().get_str() + "]block engaged";
  EXPECT_EQ(std::vector<std::string>{expected}, world().log_texts("NetOut"));
  EXPECT_EQ(std::vector<std::string>{expected}, file_lines(netout_file()));
  // Nothing of it reaches the shared log.
  EXPECT_TRUE(world().log_texts("Quillfern").empty());
}

TEST_F(NetOutLogTest, BothLogsGetTheMessageBehindTheirOwnHeads) {
  log_both(315, HString("Find abnormal Network Connection, so Disable All IP data !!!!"));
  EXPECT_EQ(
      std::vector<std::string>{"Find abnormal Network Connection, so Disable All IP data !!!!"},
      lines_at(315));
  EXPECT_EQ(
      std::vector<std::string>{"Find abnormal Network Connection, so Disable All IP data !!!!"},
      netout_msgs());
}

TEST_F(NetOutLogTest, LongLinesAreCutAt2048Characters) {
  // The head counts towards the limit: 3000 characters plus the head are cut to 2048, and the line
  // still starts with '['.
  HString msg(std::string(3000, 'x'));
  log_net_out(msg);
  const auto lines = file_lines(netout_file());
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(2048u, lines[0].size());
  EXPECT_EQ('[', lines[0][0]);
  EXPECT_EQ(3000, msg.length());  // the caller's text is untouched
}

TEST_F(NetOutLogTest, RotatesAtOneMebibyte) {
  // With its head and line end a line exceeds 2000 bytes, so 600 of them pass 0x100000 (1,048,576)
  // once but stay well below twice that.
  const std::string chunk(1999, 'y');
  for (int i = 0; i < 600; ++i) {  // about 1.2 MB
    HString msg(chunk);
    log_net_out(msg);
  }
  const fs::path rotated = fs::path(netout_file()).concat(".1");
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_LE(fs::file_size(rotated), 0x100000u);
  // The full file may fall short of the limit by less than one line, and 2100 leaves room for 1999
  // characters, the head and the line end.
  EXPECT_GT(fs::file_size(rotated), 0x100000u - 2100u);
  EXPECT_LE(fs::file_size(netout_file()), 0x100000u);
}

TEST_F(NetOutLogTest, ConcurrentFirstWritesShareOneLog) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      HString msg("writer " + std::to_string(t));
      log_net_out(msg);
    });
  }
  for (auto& th : threads) th.join();
  auto msgs = netout_msgs();
  // The threads finish in no fixed order. Sorting matches the expected list while the numbers have
  // one digit; "writer 10" would sort before "writer 2".
  std::sort(msgs.begin(), msgs.end());
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) expected.push_back("writer " + std::to_string(t));
  EXPECT_EQ(expected, msgs);
  EXPECT_EQ(static_cast<std::size_t>(kThreads), file_lines(netout_file()).size());
}

}  // namespace
}  // namespace montest
