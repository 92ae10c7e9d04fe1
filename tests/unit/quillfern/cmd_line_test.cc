/*
 * Checks three things: splitting a command line into arguments, quoting an argument so that
 * splitting gives it back, and starting a process and reporting its outcome. The first two are
 * pure text functions, tested from a table and against each other. The process test scripts a
 * program in the simulated world, starts it through HProcess and compares the return value, the
 * fields left in the parameter object, its log text and the run that WorldView recorded.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/HProcess.h"
#include "tests/unit/quillfern/world_view.h"

namespace {

using V = std::vector<std::string>;

// Backslashes count only in front of a quote: each pair gives one backslash, and an odd one left
// over makes the quote literal. So three before a quote give one backslash and a quote character,
// while four give two backslashes and the quote opens a group.
TEST(CmdLineTest, SplitsByTheWindowsRules) {
  struct Case {
    const char* line;
    V want;
  } cases[] = {
      // Arguments after the program.
      {R"(p "abc" d e)", {"p", "abc", "d", "e"}},
      {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p \"x\")", {"p", R"("x")"}},
      {R"(p a\)", {"p", R"(a\)"}},
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p a"b"" c d)", {"p", R"(ab")", "c", "d"}},  // "" ends the quoted run
      {R"(p "" x "")", {"p", "", "x", ""}},
      {R"(p "a b)", {"p", "a b"}},  // an open quote runs to the end
      {"p   a\t b  ", {"p", "a", "b"}},
      {R"(p --output "C:\Windows\Kesh\1.html" --url "http://h/x?a=1")",
       {"p", "--output", R"(C:\Windows\Kesh\1.html)", "--url", "http://h/x?a=1"}},
      // The program name: quotes only group, backslashes are plain.
      {R"("C:\Program Files\Torvane.exe" -d)", {R"(C:\Program Files\Torvane.exe)", "-d"}},
      {R"(C:\a\b.exe x)", {R"(C:\a\b.exe)", "x"}},
      {R"("my"prog.exe x)", {"myprog.exe", "x"}},
      {R"(prog\" x")", {R"(prog\ x)"}},
      {"  Fetchwell.exe -f", {"Fetchwell.exe", "-f"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(HCmdLine::split(c.line), c.want);
  }
}

TEST(CmdLineTest, QuoteRoundTrips) {
  // A word with a blank and a trailing backslash is the hard case: left single, the backslash
  // would turn the closing quote into a literal one.
  const V args = {"",         "a",          "a b",         "a\"b",      "a\\",      "a b\\",
                  "\\\"",     "\\\\\"x",    "tab\there",   "\"",        "\"\"",     "C:\\Program Files\\",
                  "%20&|<>^", "\\\\server\\share", "end\\\\", "x\"\" y"};
  std::string all = "prog";
  V want = {"prog"};
  for (const auto& a : args) {
    SCOPED_TRACE(a);
    EXPECT_EQ(HCmdLine::split("prog " + HCmdLine::quote(a)), (V{"prog", a}));
    // The joined line also shows that no quoted argument runs into its neighbour.
    all += " " + HCmdLine::quote(a);
    want.push_back(a);
  }
  EXPECT_EQ(HCmdLine::split(all), want);
  // Plain words stay as they are.
  EXPECT_EQ(HCmdLine::quote("--retry"), "--retry");
  EXPECT_EQ(HCmdLine::quote("C:\\a\\b"), "C:\\a\\b");
}

TEST(ProcessTest, NewProcessForwardsAndReports) {
  auto& os = qftest::WorldView::get();
  auto& world = pal::sim::World::get();
  pal::sim::ProgramScript exits;
  exits.exit_code = 33;
  pal::sim::ProgramScript broken;
  broken.error = 2;
  pal::sim::ProgramScript stuck;
  stuck.hang = true;
  struct Case {
    pal::sim::ProgramScript script;
    int want_error;
    unsigned want_exit;
    // A process killed at its deadline did start, so it has a pid although the call reports an
    // error.
    bool want_pid;
    const char* want_log;
  } cases[] = {
      {exits, 0, 33, true, "cmd [Fetchwell.exe -f] dir [/opt/agent] error 0 exit 33"},
      {broken, 2, 0, false, "cmd [Fetchwell.exe -f] dir [/opt/agent] error 2 exit 0"},
      // Killed at its deadline: a failed run, never a finished one.
      {stuck, ETIMEDOUT, 0, true, "cmd [Fetchwell.exe -f] dir [/opt/agent] error 110 exit 0"},
  };
  for (const auto& c : cases) {
    world.set_program("Fetchwell.exe", c.script);
    // Recorded runs pile up over the cases, so only the growth is checked.
    const auto before = os.process_runs().size();
    HProcess::HProcessParam p;
    p.mstr_cmd_line = HString(u"Fetchwell.exe -f");
    p.mstr_work_dir = HString(u"/opt/agent");
    EXPECT_EQ(HProcess::NewProcess(p), c.want_error);
    EXPECT_EQ(p.mi_error, c.want_error);
    EXPECT_EQ(p.mi_exit_code, c.want_exit);
    EXPECT_EQ(p.mi_pid > 0, c.want_pid);
    EXPECT_EQ(p.log_str(true).get_str(), c.want_log);
    EXPECT_EQ(p.log_str(false).get_str(), "cmd [Fetchwell.exe -f]");
    auto runs = os.process_runs();
    // This has to stop the test on failure, because back() on an empty list is undefined.
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(runs.back(), std::make_pair(std::string("Fetchwell.exe -f"), std::string("/opt/agent")));
  }
  const auto before = os.process_runs().size();
  HProcess::HProcessParam empty;
  // Blanks split to no program name, so the call must fail before a run is recorded.
  empty.mstr_cmd_line = HString(u"  ");
  EXPECT_NE(HProcess::NewProcess(empty), 0);
  EXPECT_EQ(os.process_runs().size(), before);
}

}  // namespace
