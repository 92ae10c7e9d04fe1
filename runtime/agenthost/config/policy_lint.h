// Mistakes the plug-in takes without a word that do not do what they seem to: a second host
// list that discards the first, a host that cannot be an address, host names under the IP
// drop (which cuts off the resolver), a policy that does nothing, a language text nobody
// shows. Each is a warning: the agent takes such a configuration as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The policy text as it was most likely meant, and what differs in it: spaces around ',',
// '=' or ';' trimmed, keys and their words in lower case, hosts that a ',' split off a
// define: or special: list joined to it by ';'. Empty when there is nothing to mend.
struct MendedText {
  std::string text;  // the mended text
  std::string what;  // e.g. "spaces around ',' or '='", joined by " and "
};
MendedText mend_policy_text(const std::string& text);

// Of one policy text that the plug-in would take (keywords expanded).
std::vector<std::string> lint_policy_text(const std::string& text);

// Of the configuration's other parts, each "file:line: ...".
std::vector<std::string> lint_config_text(std::string_view text, const std::string& file);

}  // namespace corvane
