// `checkin`: the administrator's check-in after an adapter block, in one command that says
// what it did. The marker goes; a running agent then brings the links back itself (its
// plug-in polls the marker), and without one this command brings them back. Either way each
// link, address and route is named as back or not, as the kernel lists it; exit 1 when one
// is not.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/hosting.h"
#include "runtime/agenthost/protection/checkin_note.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/agenthost/protection/link_check.h"
#include "runtime/agenthost/protection/unblock.h"
#include "runtime/agenthost/service/lock.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/os/os.h"

namespace corvane {

namespace {

// Waits at most timeout_s for every link but loopback to be up (but those the record knows
// as down before the block, which stay down) and every recorded address and route to be
// listed again; the links still down, and each entry as it stands then.
std::vector<std::string> wait_links_back(int timeout_s, const std::vector<std::string>& recorded,
                                         const std::vector<std::string>& left_down, std::vector<RestoredEntry>& entries) {
  bool ok = false;
  std::string why;
  std::vector<std::string> down;
  for (int i = 0; i <= timeout_s * 10; ++i) {
    if (i) ::usleep(100000);
    down.clear();
    for (const std::string& l : links_down())
      if (std::find(left_down.begin(), left_down.end(), l) == left_down.end()) down.push_back(l);
    entries = entries_back(recorded, ok, why);
    bool all = ok && down.empty();
    for (const auto& e : entries) all = all && e.back;
    if (all) break;
  }
  return down;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

int check_in(const AgentConfig& cfg, AgentLog& log) {
  const char* by = std::getenv("SUDO_USER");
  const std::string who = "check-in by uid " + std::to_string(::getuid()) + (by ? " (sudo from " + one_line(by) + ")" : "");
  auto say = [&](const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    log.line(who + ": " + text);
  };
  auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "corvane-agent: %s\n", text.c_str());
    log.error(who + " failed: " + text);
    return 1;
  };
  std::string since;
  const pal::RegStatus st = read_marker(&since);
  if (st == pal::RegStatus::error) return fail("the registry store cannot be read: the adapter block is unknown");
  if (st != pal::RegStatus::found) {
    say("no adapter block in force: nothing to check in");
    return 0;
  }
  // What the device tool recorded, read before a running agent's enable uses the record up.
  std::vector<std::string> recorded, left_down;
  std::string unlisted;
  const bool listed = recorded_entries(recorded, left_down, unlisted);
  // A note is left for the running agent, which records who checked in when it sees the
  // marker go.
  std::string note_err;
  const pal::RegStatus removed = remove_marker_noting_who(pal::os(), cfg.folders.data_dir, &note_err);
  if (!note_err.empty()) log.warning("the agent will not know who checked in: " + note_err);
  if (removed == pal::RegStatus::error) return fail("the adapter block marker cannot be removed");
  say("adapter block ended: marker removed (the block began " + one_line(since) + ")");
  if (lock_holder(cfg.folders.data_dir) != 0) {
    say("the agent brings the links back (within about 2 s), then restarts itself to watch again");
    std::vector<RestoredEntry> entries;
    const std::vector<std::string> down = wait_links_back(10, recorded, left_down, entries);
    int rc = 0;
    if (down.empty()) say("links up");
    else rc = fail("links still down after 10 s: " + joined(down) + "; the agent tries again at 5, 10 and 15 s");
    for (const std::string& l : left_down) {
      RestoredEntry e;
      e.what = "link " + l;
      e.left_down = true;
      say(restored_line(e));
    }
    for (const RestoredEntry& e : entries) {
      if (e.back) say(restored_line(e));
      else rc = fail(restored_line(e) + " after 10 s; the agent tries again at 5, 10 and 15 s");
    }
    if (!listed) rc = fail("whether the addresses and routes came back cannot be told: " + unlisted);
    return rc;
  }
  // No agent to see the marker go: the links come back here, with their addresses and routes.
  std::string err, said;
  const int restored = restore_links(&err, &said);
  LiftReport r;
  say_restored(checked_restore(said), restored == 0 ? "" : err, r);
  for (const auto& d : r.done) say(d);
  for (const auto& n : r.notes) say(n);
  for (const auto& f : r.failed) fail(f);
  if (!r.ok()) return fail("no agent runs, and not everything came back");
  say("no agent runs: links brought back with their addresses and routes");
  return 0;
}

}  // namespace

int checkin_command(const Args& a) {
  const int rc = set_up(a, false) ? check_in(g_hosting->cfg, g_hosting->log) : 1;
  std::fflush(nullptr);
  ::_exit(rc);
}

}  // namespace corvane
