// The configuration's documentation agrees with the reader: every key it knows is in the
// manual page, the guide and the shipped sample, and no other; every example passes
// `check --strict`; the guide's sample outputs of `check` are what check prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/agenthost/config/keys.h"
#include "tests/support/child_process.h"

namespace {

using corvane_test::run_program;
using corvane_test::slurp;
using Keys = std::map<std::string, std::set<std::string>>;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The reader's keys that are plain values: a key naming a table of its own is documented by
// that table's heading.
Keys reader_values() {
  Keys out;
  const auto& all = corvane::config_keys();
  for (const auto& [table, keys] : all)
    for (const std::string& k : keys) {
      const std::string sub = table.empty() ? k : table + "." + k;
      if (!all.count(sub) && sub != "language") out[table].insert(k);
    }
  return out;
}

// "[sinks.relp]" -> "sinks.relp", "[[policy]]" -> "policy", "TOP-LEVEL KEYS" -> "".
std::string table_of_heading(const std::string& h) {
  static const std::regex t("^\\[\\[?([a-z.]+)\\]\\]?$");
  std::smatch m;
  if (std::regex_match(h, m, t)) return m[1];
  return h == "TOP-LEVEL KEYS" ? "" : "?";
}

// The keys a table of the manual page describes: the *key* names that open a line.
Keys man_keys(const std::string& man) {
  Keys out;
  std::string table = "?";
  static const std::regex name("\\*([a-z_0-9]+)\\*");
  for (const std::string& l : lines_of(man)) {
    if (l.rfind("# ", 0) == 0) {
      table = table_of_heading(l.substr(2));
      continue;
    }
    if (table == "?" || table == "language" || l.empty() || l[0] != '*') continue;
    const std::string head = l.substr(0, l.find(" = "));
    for (auto it = std::sregex_iterator(head.begin(), head.end(), name); it != std::sregex_iterator(); ++it)
      out[table].insert((*it)[1]);
  }
  return out;
}

// The keys of the guide's two tables: "| `[server] url` |", "| `[identity] a`, `b` |", "| `id` |".
Keys guide_keys(const std::string& guide) {
  Keys out;
  const auto section = [&guide](const std::string& title) {
    const size_t at = guide.find("\n## " + title + "\n");
    if (at == std::string::npos) return std::string();
    return guide.substr(at, guide.find("\n## ", at + 1) - at);
  };
  static const std::regex cell("`([^`]+)`");
  static const std::regex key("^(\\[([a-z.]+)\\] )?([a-z_0-9]+)$");
  for (const auto& [title, base] : {std::pair<std::string, std::string>{"Configuration reference", ""},
                                    {"The policy entry", "policy"}}) {
    for (const std::string& l : lines_of(section(title))) {
      if (l.rfind("| `", 0) != 0) continue;
      const std::string first = l.substr(2, l.find(" |", 2) - 2);
      std::string table = base;
      for (auto it = std::sregex_iterator(first.begin(), first.end(), cell); it != std::sregex_iterator(); ++it) {
        const std::string c = (*it)[1];
        std::smatch m;
        if (!std::regex_match(c, m, key)) continue;  // `[[policy]]`: a table of its own
        if (m[1].matched) table = m[2];
        if (table != "language") out[table].insert(m[3]);
      }
    }
  }
  return out;
}

// The keys the sample sets or shows commented out ("# port = 2514" under "# [sinks.relp]").
Keys sample_keys(const std::string& sample) {
  Keys out;
  std::string table;
  static const std::regex header("^(# ?)?\\[\\[?([a-z.]+)\\]\\]?$");
  static const std::regex key("^(# ?)?([a-z_0-9]+) = .*");
  for (const std::string& l : lines_of(sample)) {
    std::smatch m;
    if (std::regex_match(l, m, header)) {
      table = m[2];
    } else if (std::regex_match(l, m, key) && table != "language") {
      out[table].insert(m[2]);
    }
  }
  return out;
}

void expect_same(const Keys& reader, const Keys& doc, const char* where) {
  for (const auto& [table, keys] : reader)
    for (const std::string& k : keys)
      EXPECT_TRUE(doc.count(table) && doc.at(table).count(k)) << where << " lacks [" << table << "] " << k;
  for (const auto& [table, keys] : doc)
    for (const std::string& k : keys)
      EXPECT_TRUE(reader.count(table) && reader.at(table).count(k))
          << where << " names [" << table << "] " << k << ", which the reader does not know";
}

TEST(DocsConfig, EveryKeyTheReaderKnowsIsInTheManPageTheGuideAndTheSampleAndNoOther) {
  const Keys reader = reader_values();
  ASSERT_TRUE(reader.count("sinks.relp"));
  expect_same(reader, man_keys(slurp(CORVANE_DOCS_DIR "/man/corvane-agent.toml.5.scd")), "corvane-agent.toml(5)");
  expect_same(reader, guide_keys(slurp(CORVANE_DOCS_DIR "/admin-guide.md")), "the guide");
  expect_same(reader, sample_keys(slurp(CORVANE_SAMPLE_CONFIG)), "the sample");
}

// The parsers above find what they must: a key left out of a page is seen as missing.
TEST(DocsConfig, TheKeyParsersSeeAMissingKey) {
  const Keys man = man_keys("# [sinks.relp]\n\n*host* = _name_\n\ttext *port*\n*cert_file*, *key_file* = _p_\n");
  EXPECT_EQ(man.at("sinks.relp"), (std::set<std::string>{"host", "cert_file", "key_file"}));
  const Keys guide = guide_keys(
      "x\n## Configuration reference\n| `plugin` | p |\n| `[identity] user_name`, `agent_server` | t |\n"
      "| `[[policy]]` | t |\n## The policy entry\n| `id` | text |\n## Next\n| `nothere` | x |\n");
  EXPECT_EQ(guide.at(""), std::set<std::string>{"plugin"});
  EXPECT_EQ(guide.at("identity"), (std::set<std::string>{"user_name", "agent_server"}));
  EXPECT_EQ(guide.at("policy"), std::set<std::string>{"id"});
  const Keys sample = sample_keys("plugin = \"p\"\n[sinks]\n# A note = not a key\n# [sinks.relp]\n# port = 1\n");
  EXPECT_EQ(sample.at(""), std::set<std::string>{"plugin"});
  EXPECT_EQ(sample.count("sinks"), 0u);
  EXPECT_EQ(sample.at("sinks.relp"), std::set<std::string>{"port"});
}

// GitHub's anchor of a heading: lower case, punctuation dropped, spaces as dashes.
std::string anchor_of(const std::string& heading) {
  std::string a;
  for (char c : heading) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') a += static_cast<char>(std::tolower(c));
    else if (c == ' ') a += '-';
  }
  return a;
}

// Every in-page link of the guide leads to one of its headings.
TEST(DocsGuide, EveryLinkWithinTheGuideLeadsToAHeading) {
  const std::string guide = slurp(CORVANE_DOCS_DIR "/admin-guide.md");
  std::set<std::string> anchors;
  for (const std::string& l : lines_of(guide))
    if (l.rfind("## ", 0) == 0 || l.rfind("### ", 0) == 0) anchors.insert(anchor_of(l.substr(l.find(' ') + 1)));
  EXPECT_EQ(anchor_of("Typos and `check`"), "typos-and-check");
  const std::regex link("\\]\\(#([^)]+)\\)");
  int links = 0;
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), link); it != std::sregex_iterator(); ++it, ++links)
    EXPECT_EQ(anchors.count((*it)[1]), 1u) << "the guide links to #" << (*it)[1] << ", which no heading is";
  EXPECT_GT(links, 10);
}

// The troubleshooting section quotes what the programs print: each quote is a text of
// their sources, so that a changed message cannot leave the advice behind.
TEST(DocsGuide, TheTroubleshootingQuotesWhatTheProgramsPrint) {
  const std::string guide = slurp(CORVANE_DOCS_DIR "/admin-guide.md");
  const size_t at = guide.find("\n## Troubleshooting\n");
  ASSERT_NE(at, std::string::npos);
  const std::string section = guide.substr(at, guide.find("\n## ", at + 1) - at);
  std::string sources;
  for (const char* dir : {"/../runtime/agenthost", "/../agent"})
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(CORVANE_DOCS_DIR) + dir))
      if (e.path().extension() == ".cc") sources += slurp(e.path().string());
  struct Quote {
    const char* guide;   // as the guide has it
    const char* source;  // as the program builds it
  } quotes[] = {{"`protection: FAILING: …`", "FAILING: "},
                {"offline (reason)", "\"offline (\""},
                {"`failing since … (N attempts): reason`", "\", failing since \""},
                {"`the outbox is full\n   (N entries, B bytes)`", "\"the outbox is full (\""},
                {"`last configuration refused:`", "last configuration refused: "},
                {"`refused on disk:`", "refused on disk: "},
                {"`plug-in refused: …`", "\"plug-in refused: \""},
                {"`desktop\n   notifications are off`", "desktop notifications are off"},
                {"the desktop helper overran", "the desktop helper for session "}};
  for (const Quote& q : quotes) {
    EXPECT_NE(section.find(q.guide), std::string::npos) << "the troubleshooting no longer says " << q.guide;
    EXPECT_NE(sources.find(q.source), std::string::npos) << "no program prints " << q.source;
  }
  for (int n = 1; n <= 10; ++n)
    EXPECT_NE(section.find("\n" + std::to_string(n) + ". **"), std::string::npos) << "item " << n;
}

// A folder of the test's own with the stand-in plug-in, for whole configuration files.
struct DocsCheck : ::testing::Test {
  char dir[64] = "/tmp/corvane-docs-XXXXXX";
  std::string d, plugin;
  void SetUp() override {
    ASSERT_NE(::mkdtemp(dir), nullptr);
    d = dir;
    plugin = d + "/plugin.so";
    std::filesystem::copy_file(CORVANE_FULL_PLUGIN, plugin);
    ::chmod(plugin.c_str(), 0755);
  }
  void TearDown() override {
    if (!d.empty()) std::filesystem::remove_all(d);
  }
  // The text with the package's plug-in path on its own line replaced by the stand-in's.
  std::string with_plugin(std::string text) const {
    const std::string packaged = "/usr/lib/corvane-agent/libvtpl050Palisade.so";
    for (size_t at; (at = text.find(packaged)) != std::string::npos;) text.replace(at, packaged.size(), plugin);
    return text;
  }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string path = d + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
};

// The fenced examples of a page: blocks of ``` (or ```toml) lines.
std::vector<std::string> fenced(const std::string& page) {
  std::vector<std::string> out;
  std::string block;
  bool in = false;
  for (const std::string& l : lines_of(page)) {
    if (l.rfind("```", 0) == 0) {
      if (in) out.push_back(block);
      in = !in;
      block.clear();
    } else if (in) {
      block += l + "\n";
    }
  }
  return out;
}

// An example as a whole file: a policy entry alone gets the plug-in, a settings line alone
// the entry around it.
std::string whole_file(const std::string& example) {
  std::string text = example;
  if (text.rfind("settings = ", 0) == 0)
    text = "[[policy]]\nid = \"example\"\nfunctions = [32768]\ntypes = [3]\n" + text;
  if (text.find("plugin = ") == std::string::npos)
    text = "plugin = \"/usr/lib/corvane-agent/libvtpl050Palisade.so\"\n" + text;
  return text;
}

TEST_F(DocsCheck, EveryExampleOfTheManPagesAndTheGuidePassesCheckStrict) {
  int examples = 0;
  for (const char* page : {"/admin-guide.md", "/man/corvane-agent.toml.5.scd", "/man/corvane-agent.8.scd"}) {
    int n = 0;
    for (const std::string& ex : fenced(slurp(std::string(CORVANE_DOCS_DIR) + page))) {
      if (ex.find(" = ") == std::string::npos) continue;  // not a configuration
      const std::string file = write("example-" + std::to_string(++examples) + ".toml", with_plugin(whole_file(ex)));
      auto r = run_program({CORVANE_AGENT, "check", "--strict", file}, 15000, true);
      EXPECT_EQ(r.exit_code, 0) << page << " example " << ++n << ":\n" << ex << "check --strict says:\n" << r.out;
    }
  }
  EXPECT_GE(examples, 5);
}

// The shipped sample itself passes check --strict, once its plug-in is there.
TEST_F(DocsCheck, TheSamplePassesCheckStrict) {
  const std::string file = write("sample.toml", with_plugin(slurp(CORVANE_SAMPLE_CONFIG)));
  auto r = run_program({CORVANE_AGENT, "check", "--strict", file}, 15000, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// The guide's "real output" of check on copies of the sample, each with one edit, is what
// check prints on such a copy: line numbers and texts come from the program, not by hand.
// A sample shown without an edit here fails the test, so that none goes unchecked.
TEST_F(DocsCheck, TheGuidesCheckOutputsAreWhatCheckPrintsOnTheSample) {
  const std::string sample = slurp(CORVANE_SAMPLE_CONFIG);
  const std::string policy = "net=internet,block=no,audit=yes_try,pop=repeat";
  ASSERT_NE(sample.find(policy), std::string::npos) << "the sample's policy text changed";
  struct Edit {
    std::string from, to;
    mode_t mode = 0600;
  };
  const auto text = [&policy](const std::string& t) { return Edit{policy, t}; };
  // The plug-in's folder here stands for the package's in what check prints.
  const std::string plugin_dir = plugin.substr(0, plugin.rfind('/'));
  const std::map<std::string, Edit> edits = {
      {"[sever] instead of [server]", {"[server]", "[sever]"}},
      {"fucntions = [32768]", {"functions = [32768]", "fucntions = [32768]"}},
      {"heartbeat_seconds = 0", {"heartbeat_seconds = 30", "heartbeat_seconds = 0"}},
      {"file mode 0664", {"", "", 0664}},
      {"\"...,block=ip,audit=yes_try\"", text("net=internet,block=ip,audit=yes_try")},
      {"\"net=define:,...\"", text("net=define:,block=no,audit=yes_try,pop=repeat")},
      {"\"...,block=card=ip,...\"", text("net=internet,block=card=ip,audit=yes_try,pop=repeat")},
      {"\"net=internet,block=ipp,audit=yes,pop=repeat\"", text("net=internet,block=ipp,audit=yes,pop=repeat")},
      {"\"net=interent,blok=ip,block=no,...\"", text("net=interent,blok=ip,block=no,audit=yes_try,pop=repeat")},
      {"\"net=define:198.51.100.7,net=define:198.51.100.8,...\"",
       text("net=define:198.51.100.7,net=define:198.51.100.8,block=card,audit=yes_try,pop=always")},
      {"\"net=define:999.1.1.1,...\"", text("net=define:999.1.1.1,block=card,audit=yes_try,pop=always")},
      {"\"net=define:partner.example,block=ip,...\"", text("net=define:partner.example,block=ip,audit=yes_try,pop=repeat")},
      {"802 = \"Welcome\" under [language]",
       {"801 = \"The network has been restored\"\n", "801 = \"The network has been restored\"\n802 = \"Welcome\"\n"}},
      {"types = [1]", {"types = [3]", "types = [1]"}},
      {"[server] url = \"http://192.0.2.10:8080\"", {"url = \"http://127.0.0.1:8080\"", "url = \"http://192.0.2.10:8080\""}},
      {"url = \"http://admin@mgmt.example:8080\"", {"url = \"http://127.0.0.1:8080\"", "url = \"http://admin@mgmt.example:8080\""}},
      {"\"net=internet, block=ip, audit=yes_try, pop=repeat\"", text("net=internet, block=ip, audit=yes_try, pop=repeat")},
      {"\"NET=internet,BLOCK=ip,AUDIT=yes_try,POP=repeat\"", text("NET=internet,BLOCK=ip,AUDIT=yes_try,POP=repeat")},
      {"\"net=define:198.51.100.7,198.51.100.8,...\"",
       text("net=define:198.51.100.7,198.51.100.8,block=card,audit=yes_try,pop=always")},
      {"[server] url = \"192.0.2.10:8080\"", {"url = \"http://127.0.0.1:8080\"", "url = \"192.0.2.10:8080\""}},
      {"url = \"https://192.0.2.10 (no closing quote)", {"url = \"http://127.0.0.1:8080\"", "url = \"https://192.0.2.10"}},
      {"[sinks.relp] uncommented, no CA file there",
       {"# [sinks.relp]\n# host = \"logs.example.org\"\n# port = 2514\n# timeout_seconds = 10\n# facility = 4\n# tls = true\n# ca_file = \"/etc/corvane-agent/relp-ca.pem\"\n# cert_file = \"/etc/corvane-agent/relp-agent.pem\"\n# key_file = \"/etc/corvane-agent/relp-agent.key\"\n# permitted_peers = [\"logs.example.org\"]\n",
        "[sinks.relp]\nhost = \"logs.example.org\"\nport = 2514\ntimeout_seconds = 10\nfacility = 4\ntls = true\nca_file = \"/etc/corvane-agent/relp-ca.pem\"\ncert_file = \"/etc/corvane-agent/relp-agent.pem\"\nkey_file = \"/etc/corvane-agent/relp-agent.key\"\npermitted_peers = [\"logs.example.org\"]\n"}},
      {"plugin = \"/usr/lib/corvane-agent/libvtpl050Palisad.so\"",
       {"plugin = \"" + plugin + "\"", "plugin = \"" + plugin_dir + "/libvtpl050Palisad.so\""}},
  };
  const std::string shown = "/root/corvane-agent.toml.new";
  static const std::regex command("^    # corvane-agent check (--strict )?/root/corvane-agent\\.toml\\.new +# (.+)$");
  const std::vector<std::string> guide = lines_of(slurp(CORVANE_DOCS_DIR "/admin-guide.md"));
  int samples = 0;
  for (size_t i = 0; i < guide.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(guide[i], m, command)) continue;
    ++samples;
    const std::string what = m[2];
    std::string want;
    for (size_t j = i + 1; j < guide.size() && guide[j].rfind("    ", 0) == 0 && guide[j].rfind("    # ", 0) != 0; ++j)
      want += guide[j].substr(4) + "\n";
    auto e = edits.find(what);
    if (e == edits.end()) {
      ADD_FAILURE() << "the guide shows check on an edit this test does not know: " << what;
      continue;
    }
    if (e->second.mode != 0600 && ::geteuid() != 0) continue;  // a user's check skips the mode
    std::string copy = with_plugin(sample);
    if (!e->second.from.empty()) {
      const size_t at = copy.find(e->second.from);
      ASSERT_NE(at, std::string::npos) << what;
      copy.replace(at, e->second.from.size(), e->second.to);
    }
    const std::string file = write("corvane-agent.toml.new", copy, e->second.mode);
    std::vector<std::string> argv = {CORVANE_AGENT, "check"};
    if (m[1].matched) argv.push_back("--strict");
    argv.push_back(file);
    std::string got = run_program(argv, 15000, true).out;
    for (size_t at; (at = got.find(file)) != std::string::npos;) got.replace(at, file.size(), shown);
    for (size_t at; (at = got.find(plugin_dir + "/")) != std::string::npos;)
      got.replace(at, plugin_dir.size(), "/usr/lib/corvane-agent");
    EXPECT_EQ(got, want) << "the guide's output for " << what;
  }
  EXPECT_GE(samples, 10);
}

}  // namespace
