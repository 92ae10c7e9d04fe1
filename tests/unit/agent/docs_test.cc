// The documentation agrees with the programs: every command and option that --help lists
// is in the manual page, the administrator's guide and the shell completion; every field of a
// journal entry is in the guide.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cctype>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/delivery/event_text.h"
#include "runtime/agenthost/protection/checkin_note.h"
#include "tests/support/child_process.h"

namespace {

using corvane_test::run_program;
using corvane_test::slurp;

using corvane_test::help_section;

// The long options of a --help text.
std::set<std::string> long_options(const std::string& help) {
  std::set<std::string> out;
  // The match is not tied to a column, so options named inside usage lines and descriptions are
  // collected as well.
  const std::regex opt("(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), opt); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] != "--help") out.insert((*it)[1]);
  }
  return out;
}

// Whether text holds word as a whole word: `check` is not found in `checkin`, nor `--json`
// in `--json-lines`.
bool has_word(const std::string& text, const std::string& word) {
  const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool open = at == 0 || !part(text[at - 1]) || !part(word.front());
    const size_t end = at + word.size();
    const bool close = end == text.size() || !part(text[end]) || !part(word.back());
    if (open && close) return true;
  }
  return false;
}

TEST(Docs, WholeWordsOnly) {
  struct Case {
    const char* text;
    const char* word;
    bool found;
  } cases[] = {{"run `corvane-agent checkin`", "corvane-agent check", false},
               {"run `corvane-agent check --strict`", "corvane-agent check", true},
               {"corvane-agent check", "corvane-agent check", true},
               {"status --json-lines", "--json", false},
               {"status --json.", "--json", true},
               {"*checkin* and *check*", "*check*", true},
               {"recheck", "check", false},
               {"checkin check", "check", true}};
  for (const Case& c : cases) EXPECT_EQ(has_word(c.text, c.word), c.found) << c.text << " / " << c.word;
}

// The man member is the page's file name without the .scd ending. The name member is how the guide
// writes the program in front of a command.
struct Program {
  const char* path;
  const char* name;
  const char* man;
};

TEST(Docs, EveryCommandAndOptionOfHelpIsInTheManPageTheGuideAndTheCompletion) {
  const std::string guide = slurp(CORVANE_DOCS_DIR "/admin-guide.md");
  const std::string completion = slurp(CORVANE_COMPLETION_FILE);
  ASSERT_FALSE(guide.empty());
  ASSERT_FALSE(completion.empty());
  for (const Program& p : {Program{CORVANE_AGENT, "corvane-agent", "corvane-agent.8"},
                           Program{CORVANE_REG, "corvane-reg", "corvane-reg.8"}}) {
    const std::string man = slurp(std::string(CORVANE_DOCS_DIR) + "/man/" + p.man + ".scd");
    ASSERT_FALSE(man.empty()) << p.man;
    const std::string top = run_program({p.path, "--help"}).out;
    const std::set<std::string> commands = help_section(top, "Subcommands");
    ASSERT_GE(commands.size(), 4u) << top;
    for (const std::string& opt : long_options(top)) {
      EXPECT_TRUE(has_word(man, opt)) << p.man << " lacks " << opt;
      EXPECT_TRUE(has_word(guide, opt)) << "the guide lacks " << opt;
      EXPECT_TRUE(has_word(completion, opt)) << "the completion lacks " << opt;
    }
    for (const std::string& c : commands) {
      EXPECT_TRUE(has_word(man, "*" + c + "*")) << p.man << " lacks the command " << c;
      EXPECT_TRUE(has_word(guide, std::string(p.name) + " " + c)) << "the guide lacks " << p.name << " " << c;
      EXPECT_TRUE(has_word(completion, c)) << "the completion lacks " << c;
      for (const std::string& opt : long_options(run_program({p.path, c, "--help"}).out)) {
        EXPECT_TRUE(has_word(man, opt)) << p.man << " lacks " << c << " " << opt;
        EXPECT_TRUE(has_word(guide, opt)) << "the guide lacks " << c << " " << opt;
        EXPECT_TRUE(has_word(completion, opt)) << "the completion lacks " << c << " " << opt;
      }
    }
  }
}

// The completion offers the commands, and each command's own options.
TEST(Docs, CompletionOffersCommandsAndTheirOptions) {
  if (::access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
    GTEST_SKIP() << "bash-completion is not installed (scripts/setup installs it)";
  const std::string script = std::string("source /usr/share/bash-completion/bash_completion; source '") +
                             CORVANE_COMPLETION_FILE +
                             "'; t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); COMP_LINE=\"$*\"; "
                             "COMP_POINT=${#COMP_LINE}; COMPREPLY=(); "
                             "_corvane_agent; echo \"${COMPREPLY[*]}\"; }; t corvane-agent ch; t corvane-agent check --s; "
                             "t corvane-agent status --j";
  auto r = run_program({"/bin/bash", "-c", script});
  EXPECT_EQ(r.out, "checkin check\n--strict --show-origin\n--json\n");
}

// Every kind of journal entry has its row in the guide's table, with the message id and the
// priority the agent writes, and its entry in the catalog.
TEST(Docs, EveryKindOfEntryIsInTheGuidesTableAndTheCatalog) {
  const std::string guide = slurp(CORVANE_DOCS_DIR "/admin-guide.md");
  const std::string catalog = slurp(CORVANE_CATALOG_FILE);
  ASSERT_FALSE(catalog.empty());
  static const char* const kPriority[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  namespace k = corvane::event_kind;
  for (const char* kind : {k::incident, k::alarm, k::block_begun, k::block_lifted, k::checkin, k::policy_refused,
                           k::block_failed}) {
    corvane::OutboxEntry e;
    e.kind = kind;
    e.body = "{}";
    const corvane::EventText t = corvane::describe(e).at(0);
    ASSERT_EQ(t.message_id.size(), 32u) << kind;
    const std::string row = std::string("| ") + kind + " | `" + t.message_id + "` | " + kPriority[t.priority] + " |";
    EXPECT_NE(guide.find(row), std::string::npos) << "the guide lacks the row " << row;
    EXPECT_NE(catalog.find("-- " + t.message_id + "\n"), std::string::npos) << "the catalog lacks " << kind;
  }
}

// Every field an entry carries is in the guide's field table, and the catalog speaks only of
// fields that entries carry.
TEST(Docs, TheGuideNamesEveryJournalFieldAndTheCatalogNoOther) {
  const std::string guide = slurp(CORVANE_DOCS_DIR "/admin-guide.md");
  const std::string catalog = slurp(CORVANE_CATALOG_FILE);
  ASSERT_FALSE(guide.empty());
  ASSERT_FALSE(catalog.empty());
  corvane::Identity who;
  who.agent_id = "a";
  who.host_name = "h";
  who.block_kind = "ip";
  who.trigger = {"traffic", "received IP datagrams: 2, 1 when the watch began", "198.18.4.1 (...)", 1};
  corvane::RecordFields rec;
  rec.pid = "P";
  std::vector<corvane::OutboxEntry> entries(1);
  entries[0].kind = corvane::event_kind::incident;
  entries[0].body = corvane::report_json("HostSecurity", "UnauthAccess", 0, who, {rec});
  corvane::CheckinNote note;
  const nlohmann::json agent = {{"agent_id", "a"}, {"agent_title", "t"}, {"host_name", "h"}};
  nlohmann::json checkin = {{"message", "m"}, {"agent", agent}};
  for (const auto& [k, v] : corvane::checkin_fields(note)) checkin[k] = v;
  for (const auto& [kind, body] : std::vector<std::pair<const char*, nlohmann::json>>{
           {corvane::event_kind::alarm, {{"message", "m"}, {"alarm_kind", "4"}, {"title", "t"}, {"text", "x"}, {"agent", agent}}},
           {corvane::event_kind::block_begun, {{"message", "m"}, {"block_kind", "ip"}, {"duration_s", "60"}, {"agent", agent}}},
           {corvane::event_kind::checkin, checkin},
           {corvane::event_kind::policy_refused, {{"message", "m"}, {"reason", "r"}, {"file", "f"}, {"agent", agent}}},
           {corvane::event_kind::block_failed, {{"message", "m"}, {"block_kind", "ip"}, {"reason", "r"}, {"agent", agent}}},
           {corvane::event_kind::test_incident,
            {{"message", "m"}, {"test", "true"}, {"requested_by", "corvane-agent test-incident"}, {"sudo_user", "alice"},
             {"agent", agent}}}}) {
    corvane::OutboxEntry e;
    e.kind = kind;
    e.body = body.dump();
    entries.push_back(e);
  }
  std::set<std::string> carried;
  for (const auto& e : entries)
    for (const auto& t : corvane::describe(e))
      for (const auto& [k, v] : t.fields) carried.insert("CORVANE_" + k);
  carried.insert("CORVANE_WAIT_S");  // added by the journal destination as it writes
  for (const std::string& f : carried) EXPECT_NE(guide.find("`" + f + "`"), std::string::npos) << "the guide lacks " << f;
  const std::regex named("CORVANE_[A-Z_]+");
  for (auto it = std::sregex_iterator(catalog.begin(), catalog.end(), named); it != std::sregex_iterator(); ++it)
    EXPECT_EQ(carried.count(it->str()), 1u) << "the catalog names " << it->str() << ", which no entry carries";
}

}  // namespace
