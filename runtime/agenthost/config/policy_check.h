// The host's own check of the plug-in's policy text, made before the plug-in is handed a
// configuration: a text the plug-in would reject would switch protection off, and values
// that it takes silently (a misspelt block kind, say) would quietly weaken it.
#pragma once

#include <string>
#include <vector>

#include "runtime/agenthost/config/config.h"

namespace corvane {

inline constexpr int kPluginFunction = 0x8000;

// One policy text on its own, as the plug-in's parser takes it.
struct TextVerdict {
  int code = 0;                       // the parser's result: 0 taken, -1 to -8 rejected
  std::string reason;                 // why, when rejected
  std::vector<std::string> warnings;  // values taken silently that do nothing
  // Spaces, upper case or ',' between hosts: the plug-in does not read the text as it was
  // meant (with the mended text when that one is clean). Refused as a rejection is.
  std::string mistake;
};
TextVerdict check_policy_text(const std::string& text);

// The keyword texts "qvt", "super" and "hwrm" stand for fixed texts (letter case ignored).
std::string expand_policy_keyword(const std::string& text);

// A whole configuration's policy store, visited in the plug-in's order.
struct PolicyVerdict {
  bool ok = true;     // false: some candidate text would be rejected
  std::string error;  // "file:line: reason" of the first rejected candidate
  std::vector<std::string> warnings;  // each "file:line: ..." where a line is known
  bool has_policy = false;            // a candidate would be taken
  std::string policy_id;              // the entry the plug-in would take
  std::string text;                   // its text, keywords expanded
};
PolicyVerdict check_policies(const AgentConfig& cfg, const std::string& file);

}  // namespace corvane
