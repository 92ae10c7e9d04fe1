// The machine-wide IP drop: an nftables table that drops all traffic but loopback while an
// element of its set lives, forwarded traffic included. The element carries a kernel-side
// timeout, so the drop lifts itself even when the agent is gone. The table, its chains and
// rules are made once (at the start, or at the first drop) and kept: a drop and a release
// switch only that element, so no commit changes hooks or walks the conntrack table.
//
// The guard's own probes go on measuring through the drop: their sockets carry a socket
// mark (SO_MARK, which only a process with CAP_NET_ADMIN can set). Output with that mark is
// let out and its connection tagged (ct mark); input of a tagged connection is let in.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

inline constexpr const char* kBlockTable = "corvane_block";
// Why no drop (and no device-tool run) can work: the start's check and every refused
// attempt say the same, so a spell that began at the start does not read as a new reason.
inline constexpr const char* kNoNetAdmin = "CAP_NET_ADMIN is not in effect (the drop and the device tool need it)";

// The rule set text of the tables made anew with a drop that lasts the given seconds
// (replaces any earlier table). probe_mark 0: no exemption, the probes are dropped like
// everything else.
std::string block_ruleset(unsigned seconds, std::uint32_t probe_mark = 0);
// The batch that switches the gate of tables already made: a drop of the given seconds (0: a
// release), in the bridge table too where there is one.
std::string gate_batch(unsigned seconds, bool bridge);
// Seconds of nft's text of a time ("7h59m58s120ms", "2d3h"), a part of a second counted as
// one; -1 when it is not such a text.
long long nft_duration_seconds(const std::string& text);

// Makes the tables with the gate closed, taking the place of any left over (a drop still in
// force keeps the time it had left): the start's work, so that the first drop is a switch
// too. 0 on success; err gets nft's message otherwise.
int nft_prepare(std::uint32_t probe_mark, std::string* err = nullptr);
// The drop in force for the given seconds (a drop in force gets the new time): the gate's
// element switched where this process made the tables with this probe mark and they still
// stand, else the tables made anew. 0 on success; err gets nft's message otherwise.
int nft_block(unsigned seconds, std::uint32_t probe_mark, std::string* err = nullptr);
inline int nft_block(unsigned seconds, std::string* err = nullptr) { return nft_block(seconds, 0, err); }
// Whether a capability (CAP_NET_ADMIN, ...) is in effect in this process: 1 it is, 0 not,
// -1 cannot be told (why says so). Without CAP_NET_ADMIN no drop is tried: it is refused.
int capability_in_effect(int cap, std::string* why = nullptr);
// Whether the kernel would take the drop nft_block applies (its bridge part left out where
// the kernel has no bridge family, as nft_block does), committing nothing: the start's check
// that a drop can be applied at all. 0 when it would; err says why not.
int nft_dry_run(unsigned seconds, std::uint32_t probe_mark, std::string* err = nullptr);
// The one line of nft's error text that says what went wrong ("Could not process rule:
// Operation not permitted"), without the command echoed after it.
std::string nft_error_line(const std::string& text);
// Lifts the drop: the gate's element goes, the tables stay for the next drop. No table is no
// error.
int nft_release(std::string* err = nullptr);
// Removes the tables, drop and all. No table is no error. Safe to call from any command
// (uninstall, unblock) whether or not an agent runs.
int nft_remove(std::string* err = nullptr);
// Removes the tables when they hold no drop (an agent's clean stop leaves none behind):
// 1 removed, 0 nothing to do (none, a drop in force, no CAP_NET_ADMIN), -1 failed.
int nft_remove_idle();

// Where Torvane keeps the record of the links it took down (the agent's data folder); the
// file exists from a disable until an enable has put everything back.
inline std::string links_record_path(const std::string& data_dir) { return data_dir + "/torvane-links.rec"; }
// Torvane disable's exit code when every link went down but that record could not be
// written: the block is in force, the links' addresses and routes may not come back.
constexpr int kTorvaneUnrecorded = 3;

// Brings the links back as the plug-in does after a check-in: Torvane's enable, run from
// the agent folder through the installed Os (which hands it the state folder). 0 when the
// tool ran and put everything back; err says what failed otherwise. output gets the tool's
// lines whenever it ran (a line per link, address and route: link_check.h reads them).
int restore_links(std::string* err = nullptr, std::string* output = nullptr);

struct BlockState {
  bool table = false;   // the table exists
  bool active = false;  // its drop element still lives
  std::string expires;  // nft's text of the remaining time, when active
};
BlockState nft_state();

}  // namespace corvane
