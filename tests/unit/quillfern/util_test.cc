/*
 * Checks the platform helpers for time text, URL encoding, file access and identifiers against a
 * simulated world reached through one shared view. Files are planted and read back with the view's
 * own helpers, so the code under test is compared with something outside it. The stored agent
 * identifier is cached for the life of a process, so its tests run each scenario in a child
 * process and report through the exit code.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/HIEUtil.h"
#include "platform/HUtil.h"
#include "tests/unit/quillfern/world_view.h"

namespace {

using qftest::WorldView;

// Lower-case hex only, with version digit 4 and variant digit 8, 9, a or b. It is used with
// regex_match, so text before or after the identifier also fails.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The test main sets TZ to UTC, so local time equals UTC here. Milliseconds are cut off, not
// rounded: ...600999 still reads 00:00:00.
TEST(UtilTest, NowIsLocalTimeOfTheInstalledClock) {
  auto& os = WorldView::get();
  struct Case {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {1767225600000LL, "2026-01-01 00:00:00"},
      {1767225600999LL, "2026-01-01 00:00:00"},
      {1767225600000LL + 86399000LL, "2026-01-01 23:59:59"},
      {951782400000LL, "2000-02-29 00:00:00"},
  };
  for (const auto& c : cases) {
    os.now = c.ms;
    EXPECT_EQ(HTimeHelper::get_now().get_str(), c.want);
  }
}

// A space becomes %20, not a plus sign, and hex digits are upper case. Text outside ASCII is
// escaped byte by byte, so a two-byte character gives two escapes.
TEST(UtilTest, UrlEncoding) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"a&b=c?d#e/f", "a%26b%3Dc%3Fd%23e%2Ff"},
      {"\"%+", "%22%25%2B"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
  };
  for (const auto& c : cases) EXPECT_EQ(HURLEncode::str_to_url(HString(c.in)).get_str(), c.want);
}

TEST(UtilTest, FileContentAndDelete) {
  auto& os = WorldView::get();
  const std::string dir = os.fresh_dir("files");
  // The literal is split because a hex escape swallows every hex digit after it: "\xBF1000" would
  // be read as one oversized escape.
  qftest::spit(dir + "/page.html", "\xEF\xBB\xBF" "1000\r\n");
  qftest::spit(dir + "/plain", "h\xC3\xA9");
  std::string win = dir;
  for (char& c : win)
    if (c == '/') c = '\\';
  EXPECT_EQ(HFile::local_path(HString(win + "\\page.html")), dir + "/page.html");

  // Starts with old text so that a read which fails to replace it is noticed.
  HString content(u"stale");
  EXPECT_EQ(HFile::GetFileContent(HString(win + "\\page.html"), content, true), 0);
  // The three-byte UTF-8 mark is dropped, while the CRLF is kept as stored.
  EXPECT_EQ(content.get_str(), "1000\r\n");
  EXPECT_EQ(HFile::GetFileContent(HString(dir + "/plain"), content, true), 0);
  EXPECT_EQ(content.get_str(), "h\xC3\xA9");
  EXPECT_NE(HFile::GetFileContent(HString(dir + "/none"), content, true), 0);
  EXPECT_TRUE(content.empty());
  content = HString(u"stale");
  EXPECT_NE(HFile::GetFileContent(HString(dir), content, true), 0);  // a folder is no file
  EXPECT_TRUE(content.empty());

  EXPECT_EQ(HFile::delete_file(HString(win + "\\page.html")), 0);
  EXPECT_FALSE(qftest::file_exists(dir + "/page.html"));
  EXPECT_NE(HFile::delete_file(HString(win + "\\page.html")), 0);
  EXPECT_NE(HFile::delete_file(HString(dir)), 0);
  EXPECT_TRUE(qftest::file_exists(dir));
}

TEST(UtilTest, GenerateUuidIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = HIEUtil::generateUUID();
    EXPECT_TRUE(std::regex_match(u, kUuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The identifier is made once per process: each path runs in a child of its own.
TEST(UtilTest, AgentIdIsMadeOnceAndStored) {
  auto& os = WorldView::get();
  const std::string file = os.data_dir() + "/agent_id";
  ::unlink(file.c_str());
  // Eight threads race for the first get(), each writing its own slot, and all must see the one
  // identifier that was stored. A failed EXPECT in the child would not reach the parent, so the
  // result travels as the exit code.
  EXPECT_EXIT(
      {
        std::vector<std::string> ids(8);
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i) ts.emplace_back([&ids, i] { ids[i] = HAppUUID::ins().get().get_str(); });
        for (auto& t : ts) t.join();
        bool ok = std::regex_match(ids[0], kUuid);
        for (const auto& id : ids) ok = ok && id == ids[0];
        ok = ok && qftest::slurp(file) == ids[0] + "\n";
        qftest::spit(file, "11111111-2222-4333-8444-555555555555\n");
        ok = ok && HAppUUID::ins().get().get_str() == ids[0];  // kept in memory
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A missing final newline is accepted, but extra text after a valid identifier or an empty file
// leads to a new identifier, which must also be written back.
TEST(UtilTest, AgentIdIsReadBackAndDamageReplaced) {
  auto& os = WorldView::get();
  const std::string file = os.data_dir() + "/agent_id";
  struct Case {
    const char* stored;
    bool kept;
  } cases[] = {
      {"0a1b2c3d-0000-4000-8000-00000000abcd\n", true},
      {"0a1b2c3d-0000-4000-8000-00000000abcd", true},
      {"0a1b2c3d-0000-4000-8000-00000000abcd&x=1\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    qftest::spit(file, c.stored);
    EXPECT_EXIT(
        {
          std::string id = HAppUUID::ins().get().get_str();
          bool ok = c.kept ? id == "0a1b2c3d-0000-4000-8000-00000000abcd"
                           : std::regex_match(id, kUuid) && qftest::slurp(file) == id + "\n";
          std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
