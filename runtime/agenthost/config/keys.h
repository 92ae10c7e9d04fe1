// The keys the configuration reader knows, table by table: the reader refuses any other,
// and the manual page, the guide and the shipped sample are held to the same list.
#pragma once

#include <map>
#include <set>
#include <string>

namespace corvane {

// Table name ("" for the top level, "policy" for each [[policy]]) -> its keys. A table
// that is itself a key of its parent ("server", "sinks.relp"...) is listed as that key too.
// [language] takes any text id and is not listed.
const std::map<std::string, std::set<std::string>>& config_keys();

}  // namespace corvane
