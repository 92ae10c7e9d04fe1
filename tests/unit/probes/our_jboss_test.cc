/*
 * Tests the probe that runs Fetchwell.exe to fetch a record page from its listed servers, and then
 * blocks or releases by what came back. The path goes from the policy to load_targets,
 * make_record_url and fetch_record, which gets its command line from make_fetch_cmd. The earlier
 * tests take these stages singly with tables of cases; the last ones start the probe and step the
 * simulated clock. The probe is a singleton that reads the shared policy record and the simulated
 * world, so a test has to set both before it calls or starts the probe.
 */
#include <cerrno>
#include <filesystem>
#include <regex>

#include "platform/HProcess.h"
#include "platform/HUtil.h"
#include "probe_fixture.h"
#include "probes/HTestOurJboss.h"

using namespace probe_test;
namespace fs = std::filesystem;

namespace {

// Ends in a blank because the quoted output path follows directly. The tests compare whole command
// lines, so a change in the order of the downloader's options shows up here.
const std::string kPrefix = "Fetchwell.exe -f --retry 5 --retry-delay 10 --output ";

// Cuts a command line back into arguments, so that a test can check the argument boundaries and
// not just the text.
std::vector<std::string> split(const HString& cmd) { return HCmdLine::split(cmd.get_str()); }

class OurJbossTest : public ProbeTest {
 protected:
  // The base set-up comes first because it installs the world that windows_dir() is asked of. The
  // scratch folder must exist before scratch_files() runs, since directory_iterator throws on a
  // missing folder.
  void SetUp() override {
    ProbeTest::SetUp();
    scratch_ = fs::path(world().windows_dir()) / "KeshAgentPublicSysParkAll";
    fs::create_directories(scratch_);
    agent_id_ = HAppUUID::ins().get().get_str();
  }
  // Counts the direct entries of the scratch folder; 0 after a fetch means that its output file is
  // gone.
  int scratch_files() {
    return static_cast<int>(std::distance(fs::directory_iterator(scratch_), fs::directory_iterator()));
  }
  // The arguments of the downloader as the n-th run's command line gives them.
  std::vector<std::string> run_args(size_t n) {
    auto runs = world().process_runs();
    // An absent run gives an empty list, so the caller's check of the argument count fails instead
    // of the index running past the end.
    if (runs.size() <= n) return {};
    return HCmdLine::split(runs[n].cmd_line);
  }
  fs::path scratch_;
  std::string agent_id_;
};

// Only the kSpecial bit brings in the special list: net 7 (1 + 2 + 4) gives no targets, net 15
// gives the same two as kSpecial alone, and a disabled policy gives none whatever its bits.
TEST_F(OurJbossTest, TargetListIsTheSpecialListWhenEnabled) {
  struct Case {
    const char* name;
    bool enable;
    int net;
    std::vector<std::string> want;
  };
  const std::vector<std::string> special{"198.18.0.9", "mgr.example:8080"};
  const std::vector<Case> cases{
      {"disabled", false, kSpecial, {}},
      {"special", true, kSpecial, special},
      {"everything else", true, kInternet | kOthernet | kDefine, {}},
      {"all bits", true, kInternet | kOthernet | kDefine | kSpecial, special},
  };
  HTestOurJboss* probe = HTestOurJboss::ins();
  for (const auto& c : cases) {
    Policy p;
    p.enable = c.enable;
    p.net = c.net;
    // The other two lists are filled in all cases, so an entry taken from the wrong list would
    // show in mvt_target.
    p.default_host = {"pub1.example"};
    p.define_url = {"198.18.0.7"};
    p.special_ip = special;
    set_policy(p);
    probe->load_targets();
    EXPECT_EQ(to_s(probe->mvt_target), c.want) << c.name;
  }
}

TEST_F(OurJbossTest, RecordUrlFieldsAndTheirConditions) {
  struct Case {
    const char* name;
    std::string ip, mac, host, user, pid, srv, title;
    std::string want_query;  // after "?stragentid=<id>"
  };
  // The IP and MAC go out as a pair: with either one empty, both fields are left out. The other
  // optional fields depend on their own value alone. Only the title is percent-encoded at this
  // stage, as in "R&D/Ops" to "R%26D%2FOps"; blanks and quotes elsewhere stay until make_fetch_cmd
  // deals with them.
  const std::vector<Case> cases{
      {"all fields", "198.18.0.5", "AA:BB:CC:DD:EE:01", "pc1.corp", "alice", "P7", "198.18.0.2:80",
       "Acme Co",
       "&strdevip=198.18.0.5&strdevmac=AA:BB:CC:DD:EE:01&strdevname=pc1.corp&strusername=alice"
       "&strpolicyid=P7&agentsrv=198.18.0.2:80&agenttitle=Acme%20Co"},
      {"no ip", "", "AA:BB:CC:DD:EE:01", "pc1", "", "", "", "", "&strdevname=pc1"},
      {"no mac", "198.18.0.5", "", "", "bob", "", "", "", "&strusername=bob"},
      {"only the title, encoded", "", "", "", "", "", "", "R&D/Ops", "&agenttitle=R%26D%2FOps"},
      {"values other than the title as they are", "", "", "my pc", "o'neil x", "", "", "",
       "&strdevname=my pc&strusername=o'neil x"},
      {"nothing optional", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The world keeps its values between iterations, so each case sets all of them, empty ones
    // included; otherwise a field from the case before would appear in this URL.
    world().set_main_ip_mac(c.ip, c.mac);
    world().set_host_name(c.host);
    world().set_identity(c.user, c.srv, c.title);
    Policy p;
    p.pid = c.pid;
    set_policy(p);
    HString url = HTestOurJboss::ins()->make_record_url(HString("198.18.0.9:8080"));
    EXPECT_EQ(url.get_str(),
              "http://198.18.0.9:8080/eu/record.jsp?stragentid=" + agent_id_ + c.want_query)
        << c.name;
  }
}

TEST_F(OurJbossTest, FetchCommandLineIsExact) {
  // The URL is the first parameter but the last argument of the command line, and it may arrive
  // already in quotes without being quoted twice.
  HString cmd = make_fetch_cmd(HString("\"http://198.18.0.9/eu/record.jsp?stragentid=a\""),
                               HString("C:\\W\\KeshAgentPublicSysParkAll\\x.html"));
  EXPECT_EQ(cmd.get_str(), kPrefix +
                               "\"C:\\W\\KeshAgentPublicSysParkAll\\x.html\" --url "
                               "\"http://198.18.0.9/eu/record.jsp?stragentid=a\"");
}

TEST_F(OurJbossTest, UrlIsAlwaysExactlyOneArgument) {
  struct Case {
    const char* name;
    std::string url;   // as fetch_record hands it over: already in quotes
    std::string want;  // the downloader's URL argument
  };
  const std::vector<Case> cases{
      {"blank", "\"http://h/r?n=my pc\"", "http://h/r?n=my%20pc"},
      {"trimmed", "\" \t http://h/r \r\n\"", "http://h/r"},
      {"double quote", "\"http://h/r?u=bob\"x\"", "http://h/r?u=bob%22x"},
      {"quote that would end the argument",
       "\"http://h/r?u=a\" --output \"/tmp/evil\"", "http://h/r?u=a%22%20--output%20%22/tmp/evil"},
      {"backslash before the closing quote", "\"http://h/r?u=a\\\"", "http://h/r?u=a%5C"},
      {"backslashes and a quote", "\"http://h/r?u=a\\\\\\\"b\"", "http://h/r?u=a%5C%5C%5C%22b"},
      {"not quoted", "http://h/r?x=1", "http://h/r?x=1"},
      {"empty quotes", "\"\"", ""},
  };
  const std::string path = "C:\\W\\KeshAgentPublicSysParkAll\\x.html";
  for (const auto& c : cases) {
    HString cmd = make_fetch_cmd(HString(c.url), HString(path));
    EXPECT_EQ(cmd.get_str(), kPrefix + "\"" + path + "\" --url \"" + c.want + "\"") << c.name;
    // The exact text is checked above, and here the way it splits: ten arguments, with the path at
    // index 7 and the URL at index 9.
    EXPECT_EQ(split(cmd), (std::vector<std::string>{"Fetchwell.exe", "-f", "--retry", "5",
                                                    "--retry-delay", "10", "--output", path,
                                                    "--url", c.want}))
        << c.name;
  }
}

TEST_F(OurJbossTest, OutputPathIsAlwaysExactlyOneArgument) {
  // A blank, a trailing backslash and an inner quote are the characters that upset quoting. Unlike
  // the URL, the path has to come back unchanged, so it must be escaped for the command line and
  // not percent-encoded.
  for (const std::string path : {"/w/Kesh/x.html", "/w/a b/x.html", "/w/dir\\", "/w/q\"x.html"}) {
    auto args = split(make_fetch_cmd(HString("\"http://h/r\""), HString(path)));
    ASSERT_EQ(args.size(), 10u) << path;
    EXPECT_EQ(args[7], path);
    EXPECT_EQ(args[9], "http://h/r");
  }
}

TEST_F(OurJbossTest, FetchClassifiesTheRunAndAlwaysDeletesTheFile) {
  struct Case {
    const char* name;
    pal::sim::ProgramScript script;
    int want;
  };
  // A script gives, in order, the start error, the exit code, whether a page is written, its text,
  // the run time in ms and whether the run hangs. The page counts only after exit 0 or 33: "1000"
  // then gives 1000 and anything else 0. Exit 1 gives -1 even with "1000" in the file, and a
  // downloader that did not start gives kFetchNotSent.
  const std::vector<Case> cases{
      {"page 1000", {0, 0, true, "1000"}, 1000},
      {"page 1000 padded", {0, 0, true, " 1000\r\n"}, 1000},
      {"other page", {0, 0, true, "<html>hi</html>"}, 0},
      {"no page", {0, 0, false, ""}, 0},
      {"exit 33", {0, 33, true, "1000"}, 1000},
      {"exit 33 other page", {0, 33, true, "x"}, 0},
      {"exit 1", {0, 1, true, "1000"}, -1},
      {"exit 6", {0, 6, false, ""}, -1},
      {"cannot start", {2, 0, false, ""}, kFetchNotSent},
      {"slow but in time", {0, 0, true, "1000", 90000}, 1000},
      // Killed at the tools' deadline: a failed fetch, and the probe goes on.
      {"hangs past its deadline", {0, 0, true, "1000", 0, true}, -1},
      {"slower than its deadline", {0, 0, true, "1000", 600000}, -1},
  };
  const std::string url = "http://198.18.0.9/eu/record.jsp?stragentid=a b";
  // The Windows folder is escaped first, so that its backslashes and dots match as plain
  // characters. The file name must have the form of a random (version 4) UUID: the third group
  // starts with 4 and the fourth with 8, 9, a or b.
  const std::regex out_re(std::regex_replace(world().windows_dir(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"(\\KeshAgentPublicSysParkAll\\[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.html)");
  size_t n = 0;
  for (const auto& c : cases) {
    world().set_program("Fetchwell.exe", c.script);
    EXPECT_EQ(fetch_record(HString(url)), c.want) << c.name;
    EXPECT_EQ(scratch_files(), 0) << c.name << ": the output file was left behind";
    auto runs = world().process_runs();
    // The list of runs grows over the whole table, and a start that fails is recorded too, so case
    // n is found at index n.
    ASSERT_EQ(runs.size(), n + 1) << c.name;
    EXPECT_EQ(runs[n].workdir, world().exe_dir());
    auto args = run_args(n);
    ASSERT_EQ(args.size(), 10u) << c.name;
    EXPECT_EQ(args[0], "Fetchwell.exe");
    EXPECT_TRUE(std::regex_match(args[7], out_re)) << args[7];
    // The URL was handed over unquoted and with a blank, so %20 here shows that fetch_record
    // passes it through the same encoding as make_fetch_cmd.
    EXPECT_EQ(args[9], "http://198.18.0.9/eu/record.jsp?stragentid=a%20b");
    ++n;
  }
  // Each run is described in the log.
  EXPECT_EQ(count_lines("[2][HTestOurJboss:83] cmd [Fetchwell.exe -f"), static_cast<int>(n));
  // The two cases that overrun the deadline, the hanging one and the one of 600000 ms, are logged
  // with ETIMEDOUT and exit 0.
  EXPECT_EQ(count_lines("] error " + std::to_string(ETIMEDOUT) + " exit 0"), 2);
  const auto runs = world().process_runs();
  // Relies on the slow case being last in the table: its run would take 600000 ms but ends at the
  // default timeout.
  EXPECT_EQ(runs.back().end_ms - runs.back().at_ms, pal::kDefaultRunTimeoutMs);
}

// Joins the two stages: make_record_url leaves the quotes in the user name as they are, and
// fetch_record turns them into %22 and the blanks into %20. The "--output" in the name thus stays
// part of the URL and the count stays at ten.
TEST_F(OurJbossTest, HostileIdentityReachesTheDownloaderAsOneUrl) {
  Policy p;
  p.pid = "";
  set_policy(p);
  world().set_main_ip_mac("198.18.0.5", "AA:BB:CC:DD:EE:01");
  world().set_host_name("my pc");
  world().set_identity("bob\" --output \"/tmp/x", "", "");
  world().set_program("Fetchwell.exe", {0, 0, true, "ok"});
  HString url = HTestOurJboss::ins()->make_record_url(HString("198.18.0.9"));
  EXPECT_EQ(fetch_record(url), 0);
  auto args = run_args(0);
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[8], "--url");
  EXPECT_EQ(args[9], "http://198.18.0.9/eu/record.jsp?stragentid=" + agent_id_ +
                         "&strdevip=198.18.0.5&strdevmac=AA:BB:CC:DD:EE:01&strdevname=my%20pc"
                         "&strusername=bob%22%20--output%20%22/tmp/x");
}

TEST_F(OurJbossTest, PassesReleaseWhenNoServerAnswersAndBlockWhenOneDoes) {
  Policy p;
  p.net = kSpecial;
  p.block = kIp;
  p.special_ip = {"198.18.0.9", "198.18.0.10:8080"};
  p.pid = "";
  set_policy(p);
  // With the identity and the policy id empty, the URL carries the agent id alone, which the exact
  // log lines below depend on.
  world().set_main_ip_mac("", "");
  world().set_host_name("");
  world().set_identity("", "", "");
  world().set_program("Fetchwell.exe", {0, 7, false, ""});
  // The probe's thread is detached, so the test keeps in step with it through settle() and
  // advance_to() rather than by joining it.
  HTestOurJboss::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());
  EXPECT_EQ(count_lines("[2][HTestOurJboss:195] HTestOurJboss start"), 1);

  // A silent pass: one fetch per entry, 1000 ms apart, the release, then 4000 ms.
  advance_to(1999);
  EXPECT_EQ(world().process_runs().size(), 2u);
  EXPECT_EQ(releases_ip_kind(), 0);
  advance_to(2000);
  EXPECT_EQ(releases_ip_kind(), 1);
  auto runs = world().process_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].at_ms, t0_);
  EXPECT_EQ(runs[1].at_ms, t0_ + 1000);
  EXPECT_NE(runs[1].cmd_line.find("http://198.18.0.10:8080/eu/record.jsp?stragentid="),
            std::string::npos);
  EXPECT_EQ(count_lines("[2][HTestOurJboss:208] http http://198.18.0.9/eu/record.jsp?stragentid=" +
                        agent_id_ + ", ret -1"),
            1);
  EXPECT_EQ(count_lines("http OK:"), 0);
  EXPECT_TRUE(calls("msg_network_control").empty());

  // The first entry answers: one OK line, the block, and the pass ends at once.
  world().set_program("Fetchwell.exe", {0, 0, true, "1000"});
  advance_to(5999);
  EXPECT_EQ(world().process_runs().size(), 2u);
  // The silent pass released at 2000 and then paused 4000 ms, so the next fetch is due at 6000 and
  // not one millisecond earlier.
  advance_to(6000);
  EXPECT_EQ(world().process_runs().size(), 3u);
  const std::string url0 = "http://198.18.0.9/eu/record.jsp?stragentid=" + agent_id_;
  EXPECT_EQ(count_lines("[2][HTestOurJboss:208] http " + url0 + ", ret 1000"), 1);
  EXPECT_EQ(count_lines("[2][HTestOurJboss:211] http OK:" + url0), 1);
  auto blocks = calls("msg_network_control");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].args, (std::vector<std::string>{"28800", "2", ""}));
  advance_to(9999);
  EXPECT_EQ(world().process_runs().size(), 3u);
  EXPECT_EQ(releases_ip_kind(), 1);
  // The answered pass ended at 6000 without visiting the second entry, so only the 4000 ms pause
  // lies before the next pass. The release count is still 1, as a pass that was answered lifts
  // nothing.
  advance_to(10000);
  EXPECT_EQ(world().process_runs().size(), 4u);
  EXPECT_EQ(scratch_files(), 0);
}

TEST_F(OurJbossTest, EmptyListRunsNothing) {
  Policy p;
  p.net = kInternet | kDefine;
  p.block = kIp;
  // The special list has an entry, but the policy lacks the kSpecial bit, so the target list stays
  // empty. The server would answer 1000, so a fetch made by mistake would also show as a block.
  p.special_ip = {"198.18.0.9"};
  set_policy(p);
  world().set_program("Fetchwell.exe", {0, 0, true, "1000"});
  HTestOurJboss::ins()->start(0).detach();
  ASSERT_TRUE(world().settle());
  advance_to(20000);
  EXPECT_TRUE(world().process_runs().empty());
  // A pass without targets is not a silent pass: it must not release, or it would lift a block
  // with nothing probed.
  EXPECT_EQ(releases_ip_kind(), 0);
  EXPECT_TRUE(calls("msg_network_control").empty());
}

}  // namespace
