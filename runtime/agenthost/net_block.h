// The machine-wide IP drop: an nftables table that drops all traffic but loopback while an
// element of its set lives. The element carries a kernel-side timeout, so the drop lifts
// itself even when the agent is gone.
#pragma once

#include <string>

namespace corvane {

inline constexpr const char* kBlockTable = "corvane_block";

// The rule set text of a drop that lasts the given seconds (replaces any earlier drop).
std::string block_ruleset(unsigned seconds);

// 0 on success; err gets nft's message otherwise.
int nft_block(unsigned seconds, std::string* err = nullptr);
int nft_release(std::string* err = nullptr);  // no table is no error

struct BlockState {
  bool table = false;   // the table exists
  bool active = false;  // its drop element still lives
  std::string expires;  // nft's text of the remaining time, when active
};
BlockState nft_state();

}  // namespace corvane
