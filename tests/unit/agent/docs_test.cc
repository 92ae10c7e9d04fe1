// The documentation agrees with the programs: every command and option that --help lists
// is in the manual page, the administrator's guide and the shell completion.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/unit/agent/child_process.h"

namespace {

using corvane_test::run_program;
using corvane_test::slurp;

using corvane_test::help_section;

// The long options of a --help text.
std::set<std::string> long_options(const std::string& help) {
  std::set<std::string> out;
  const std::regex opt("(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), opt); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] != "--help") out.insert((*it)[1]);
  }
  return out;
}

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
      EXPECT_NE(man.find(opt), std::string::npos) << p.man << " lacks " << opt;
      EXPECT_NE(guide.find(opt), std::string::npos) << "the guide lacks " << opt;
      EXPECT_NE(completion.find(opt), std::string::npos) << "the completion lacks " << opt;
    }
    for (const std::string& c : commands) {
      EXPECT_NE(man.find("*" + c + "*"), std::string::npos) << p.man << " lacks the command " << c;
      EXPECT_NE(guide.find(std::string(p.name) + " " + c), std::string::npos) << "the guide lacks " << p.name << " " << c;
      EXPECT_NE(completion.find(c), std::string::npos) << "the completion lacks " << c;
      for (const std::string& opt : long_options(run_program({p.path, c, "--help"}).out)) {
        EXPECT_NE(man.find(opt), std::string::npos) << p.man << " lacks " << c << " " << opt;
        EXPECT_NE(guide.find(opt), std::string::npos) << "the guide lacks " << c << " " << opt;
        EXPECT_NE(completion.find(opt), std::string::npos) << "the completion lacks " << c << " " << opt;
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
  EXPECT_EQ(r.out, "checkin check\n--strict\n--json\n");
}

}  // namespace
