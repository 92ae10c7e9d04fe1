/*
 * Gives advice on one policy text or one configuration text at a time, as strings, and keeps
 * nothing between calls. Mending works on the raw text: it is cut at ',', each piece is
 * normalised, and the joined result is compared with the input. Linting starts instead from the
 * plug-in's own parse, so it judges what that parser kept and what it replaced. The configuration
 * check parses the TOML again for its language table alone. A text that the parser in question
 * rejects yields no warnings.
 */
#include "runtime/agenthost/config/policy_lint.h"

#include <arpa/inet.h>

#include <toml++/toml.h>

#include <cctype>
#include <utility>

#include "policy/HPolicyText.h"

namespace corvane {

namespace {

bool is_address(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Digits and dots only: meant as an IPv4 address, whatever the resolver would make of it.
bool looks_numeric(const std::string& h) {
  // Without the first test an empty host would count as numeric, since nothing is found in it.
  return !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
}

std::string host_of(const std::string& item, bool with_port) {
  if (!with_port) return item;
  if (item.size() > 1 && item[0] == '[') return item.substr(1, item.find(']') - 1);  // [v6]:port
  const auto colon = item.rfind(':');
  if (colon == std::string::npos || item.find(':') != colon) return item;  // bare IPv6 has several
  return item.substr(0, colon);
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives at least one element, and empty ones are kept: "a,,b" makes three, "" makes one. Callers
// skip the empty ones themselves.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t next; (next = s.find(sep, at)) != std::string::npos; at = next + 1) out.push_back(s.substr(at, next - at));
  out.push_back(s.substr(at));
  return out;
}

// Matches lower case only, so callers pass a value whose keyword has been lowered.
bool is_list(const std::string& value) { return value.rfind("define:", 0) == 0 || value.rfind("special:", 0) == 0; }

}  // namespace

// "Net = Define:A.com , b.com" becomes "net=define:A.com;b.com", with all three kinds of mistake
// named in what.
MendedText mend_policy_text(const std::string& text) {
  bool spaces = false, upper = false, commas = false;
  std::vector<std::string> pieces;
  for (const std::string& raw : split(text, ',')) {
    const std::string piece = trim(raw);
    spaces = spaces || piece != raw;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // With no '=' in the previous piece, npos + 1 wraps to 0 and that piece is tested from its
    // start.
    if (eq == std::string::npos) {
      // A host after a list's ',' belongs to the list.
      if (!pieces.empty() && is_list(pieces.back().substr(pieces.back().find('=') + 1))) {
        pieces.back() += ";" + piece;
        commas = true;
        continue;
      }
      pieces.push_back(piece);
      continue;
    }
    const std::string key = trim(piece.substr(0, eq)), value = trim(piece.substr(eq + 1));
    // The 1 stands for the '='; any further difference in length is blanks trimmed beside it.
    spaces = spaces || key.size() + value.size() + 1 != piece.size();
    std::string mended = lower(key);
    upper = upper || mended != key;
    // The words are lower case; a list's hosts are kept as written, each trimmed.
    const std::string word = lower(value);
    if (is_list(word)) {
      const auto colon = word.find(':');
      std::string hosts;
      // Cut from value, not word, to keep the hosts' case; lowering changes no length, so colon
      // fits both strings.
      for (const std::string& h : split(value.substr(colon + 1), ';')) {
        const std::string t = trim(h);
        spaces = spaces || t != h;
        if (!t.empty()) hosts += (hosts.empty() ? "" : ";") + t;
      }
      // Compares the part before the colon only, so capitals in a host are not reported as a
      // mistake.
      upper = upper || value.compare(0, colon, word, 0, colon) != 0;
      mended += "=" + word.substr(0, colon + 1) + hosts;
    } else {
      upper = upper || word != value;
      mended += "=" + word;
    }
    pieces.push_back(mended);
  }
  MendedText m;
  std::string joined;
  for (const std::string& p : pieces) joined += (joined.empty() ? "" : ",") + p;
  if (joined == text) return m;
  for (const auto& [found, what] : {std::pair{spaces, "spaces around ',', '=' or ';'"},
                                    std::pair{upper, "upper-case letters in its keys or words"},
                                    std::pair{commas, "',' between the hosts of a list (they are separated by ';')"}})
    if (found) m.what += (m.what.empty() ? "" : " and ") + std::string(what);
  if (!m.what.empty()) m.text = joined;  // an empty piece alone is no mistake: the plug-in skips it
  return m;
}

std::vector<std::string> lint_policy_text(const std::string& text) {
  std::vector<std::string> out;
  // The plug-in's own parser: what it keeps is what is judged.
  const HPolicyText parsed = parse_policy_text(HString(text));
  if (parsed.mi_code != 0) return out;
  const bool block_ip = parsed.mi_block_type == 2;
  for (const HPolicyPiece& p : parsed.mvt_replaced) {
    const std::string value = p.value.get_str();
    const std::string kind = value.substr(0, value.find(':') + 1);
    // A replaced value is set against the surviving list of its own kind, which is the one the
    // warning quotes.
    const auto& kept = kind == "define:" ? parsed.mvt_define_url : parsed.mvt_special_ip;
    std::string list;
    for (const HString& h : kept) {
      if (!list.empty()) list += ';';
      list += h.get_str();
    }
    out.push_back("net=" + value + " is replaced by the later net=" + kind + " list: only " + list +
                  " is watched; put all hosts in one list");
  }
  // Either of the two low bits makes the policy usable with no listed host; otherwise the loop
  // below must find one that can be reached.
  bool usable = (parsed.mi_net_type & 3) != 0;
  const bool listed = !parsed.mvt_define_url.empty() || !parsed.mvt_special_ip.empty();
  for (int i = 0; i < 2; ++i) {
    const char* name = i == 0 ? "define:" : "special:";
    for (const HString& item : i == 0 ? parsed.mvt_define_url : parsed.mvt_special_ip) {
      const std::string h = host_of(item.get_str(), i == 1);
      if (looks_numeric(h) && !is_address(h)) {
        out.push_back(std::string(name) + " host \"" + h + "\" is not an address (four numbers of 0 to 255); it is never reached");
        // Skips the line that sets usable: a policy whose only host is "10.1" gets this warning
        // and the one after the loop.
        continue;
      }
      usable = true;
      if (block_ip && !is_address(h))
        out.push_back(std::string(name) + " host \"" + h +
                      "\" is a name: under block=ip names are not looked up while the drop holds, so the drop lifts "
                      "at the next pass; give its address");
    }
  }
  // Needs a list to be present, so a policy without any host list is not reported here.
  if (!usable && listed) out.push_back("no host of the net lists can be reached: the policy watches for nothing");
  if (parsed.mi_block_type == 3 && parsed.mi_audit_type == 3)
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
  // as_table gives null when the table is missing or language is some other type, and then there
  // is nothing to check.
  if (const toml::table* t = root["language"].as_table())
    for (const auto& [k, v] : *t) {
      (void)v;
      const std::string id(k.str());
      // Compared as text, so a key such as "0800" is reported too.
      if (id != "800" && id != "801")
        out.push_back(file + ":" + std::to_string(k.source().begin.line) + ": language text " + id +
                      " is not used (800: the alarm title, 801: the notice when a block ends)");
    }
  return out;
}

}  // namespace corvane
