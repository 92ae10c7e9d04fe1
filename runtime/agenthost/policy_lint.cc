/*
 * Finds settings that are well formed but do not have the effect they seem to have.
 * lint_policy_text splits the policy text again, remembers the block and audit values and the host
 * lists, and then judges the hosts of the last list of each kind. lint_config_text parses the
 * configuration as TOML to point at language texts that are not used. Both return messages only
 * and pass over malformed input without reporting it.
 */
#include "runtime/agenthost/policy_lint.h"

#include <arpa/inet.h>

#include <toml++/toml.h>

#include "runtime/agenthost/split_text.h"

namespace corvane {

namespace {

// inet_pton wants all four decimal parts for IPv4, so "10.1" is no address here. The 16 bytes hold
// an IPv6 address, the larger of the two results.
bool is_address(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Digits and dots only: meant as an IPv4 address, whatever the resolver would make of it.
bool looks_numeric(const std::string& h) {
  return !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
}

std::string host_of(const std::string& item, bool with_port) {
  if (!with_port) return item;
  if (item.size() > 1 && item[0] == '[') return item.substr(1, item.find(']') - 1);  // [v6]:port
  const auto colon = item.rfind(':');
  if (colon == std::string::npos || item.find(':') != colon) return item;  // bare IPv6 has several
  return item.substr(0, colon);
}

}  // namespace

std::vector<std::string> lint_policy_text(const std::string& text) {
  std::vector<std::string> out;
  // Start values for a text that sets neither. An unknown value later on changes nothing:
  // "block=ip,block=foo" stays ip.
  std::string block = "no", audit = "no";
  std::vector<std::string> lists[2];  // every define: list, every special: list, in order
  bool plain_net = false;
  for (const std::string& piece : split_text(text, ",")) {
    std::vector<std::string> kv = split_text(piece, "=");
    if (kv.size() != 2) continue;
    const std::string& k = kv[0];
    const std::string& v = kv[1];
    if (k == "block" && (v == "card" || v == "ip" || v == "no")) block = v;
    else if (k == "audit" && (v == "yes_later" || v == "yes_try" || v == "no")) audit = v;
    else if (k == "net" && (v == "internet" || v == "othernet")) plain_net = true;
    else if (k == "net" && v.rfind("define:", 0) == 0) lists[0].push_back(v.substr(7));
    else if (k == "net" && v.rfind("special:", 0) == 0) lists[1].push_back(v.substr(8));
  }
  // Turns true with a plain net value or with one host that is not a malformed number. A host name
  // counts, since it is not looked up here.
  bool usable = plain_net;
  for (int i = 0; i < 2; ++i) {
    const char* name = i == 0 ? "define:" : "special:";
    if (lists[i].empty()) continue;
    // The last list of a kind is the one watched. With lists a, b and c this warns twice, for a
    // and for b, each time naming c; a single list gives no warning.
    for (size_t n = 0; n + 1 < lists[i].size(); ++n)
      out.push_back(std::string("net=") + name + lists[i][n] + " is replaced by the later net=" + name + " list: only " +
                    lists[i].back() + " is watched; put all hosts in one list");
    for (const std::string& item : split_text(lists[i].back(), ";")) {
      const std::string h = host_of(item, i == 1);
      if (looks_numeric(h) && !is_address(h)) {
        out.push_back(std::string(name) + " host \"" + h + "\" is not an address (four numbers of 0 to 255); it is never reached");
        continue;
      }
      usable = true;
      if (block == "ip" && !is_address(h))
        out.push_back(std::string(name) + " host \"" + h +
                      "\" is a name: under block=ip names are not looked up while the drop holds, so the drop lifts "
                      "at the next pass; give its address");
    }
  }
  // Reported only when host lists were given; a text without a recognised net value already gets
  // its warning from check_policy_text.
  if (!usable && (!lists[0].empty() || !lists[1].empty()))
    out.push_back("no host of the net lists can be reached: the policy watches for nothing");
  if (block == "no" && audit == "no")
    out.push_back("block=no and audit=no: an outreach is neither blocked nor recorded, and no alarm is shown");
  return out;
}

std::vector<std::string> lint_config_text(std::string_view text, const std::string& file) {
  std::vector<std::string> out;
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error&) {
    return out;  // refused elsewhere
  }
  // as_table gives null when the key is absent or is not a table, and then there is nothing to
  // report.
  if (const toml::table* t = root["language"].as_table())
    for (const auto& [k, v] : *t) {
      (void)v;
      const std::string id(k.str());
      if (id != "800" && id != "801")
        out.push_back(file + ":" + std::to_string(k.source().begin.line) + ": language text " + id +
                      " is not used (800: the alarm title, 801: the notice when a block ends)");
    }
  return out;
}

}  // namespace corvane
