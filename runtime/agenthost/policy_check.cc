/*
 * Picks the one policy text that the agent puts in force for the plug-in's function and says why
 * when it cannot be used. check_policies walks the configured policies in order, expands a keyword
 * text, has check_policy_text judge the result and adds what lint_policy_text finds. A negative
 * code refuses the text and ends the walk with an error; warnings go along with a text that is
 * still taken. Nothing is kept between calls, so the verdict depends on the arguments alone.
 */
#include "runtime/agenthost/policy_check.h"

#include <cctype>

#include "runtime/agenthost/policy_lint.h"
#include "runtime/agenthost/split_text.h"

namespace corvane {

namespace {

// The whole string has to match, not a prefix. The casts matter because tolower on a negative char
// is undefined.
bool equal_nocase(const std::string& a, const char* b) {
  std::string_view v(b);
  if (a.size() != v.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(v[i])))
      return false;
  return true;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// A keyword counts only when it is the entire text, in either case: "QVT" becomes the four
// settings, while "qvt,pop=always" comes back unchanged and is judged as written.
std::string expand_policy_keyword(const std::string& text) {
  std::string t = text;
  if (equal_nocase(t, "qvt") || equal_nocase(t, "super")) t = "net=othernet,block=card,audit=no,pop=once";
  if (equal_nocase(t, "hwrm")) t = "net=internet,block=card,audit=yes_try,pop=always";
  return t;
}

TextVerdict check_policy_text(const std::string& text) {
  TextVerdict v;
  static const struct {
    const char* key;
    int code;
  } required[] = {{"net=", -1}, {"block=", -2}, {"audit=", -3}, {"pop=", -4}};
  // A plain substring search, so it shows only that the key's text occurs somewhere. The table's
  // order decides which code is given: a text with neither net= nor pop= gets -1, not -4.
  for (const auto& r : required)
    if (text.find(r.key) == std::string::npos) {
      v.code = r.code;
      v.reason = std::string("the policy text has no ") + r.key + " setting";
      return v;
    }
  // One bit for each kind of net value seen: 1 internet, 2 othernet, 4 define:, 8 special:.
  // "net=internet,net=define:a" gives 5; here it matters only whether the sum is 0.
  int net = 0;
  for (const std::string& piece : split_text(text, ",")) {
    std::vector<std::string> kv = split_text(piece, "=");
    // A second equals sign refuses the text as well: "net=define:a=b" makes three parts and ends
    // in -5.
    if (kv.size() != 2) {
      v.code = -5;
      v.reason = "the piece " + quoted(piece) + " is not one key=value";
      return v;
    }
    const std::string& key = kv[0];
    const std::string& value = kv[1];
    // An unknown value is a warning and leaves the code at 0, so the text can still be taken;
    // effect tells the administrator what the setting then amounts to.
    auto unknown = [&](const char* known, const char* effect) {
      v.warnings.push_back(key + "=" + value + " is not a known value (" + known + "); " + effect);
    };
    if (key == "net") {
      if (value == "internet") net |= 1;
      else if (value == "othernet") net |= 2;
      else if (value.rfind("define:", 0) == 0 || value.rfind("special:", 0) == 0) {
        // Only the two prefixes get here, so the first letter tells them apart; 7 and 8 are the
        // lengths of "define:" and "special:".
        const bool define = value[0] == 'd';
        if (split_text(value.substr(define ? 7 : 8), ";").empty()) {
          v.code = define ? -7 : -8;
          v.reason = std::string("the ") + (define ? "define:" : "special:") + " list is empty";
          return v;
        }
        net |= define ? 4 : 8;
      } else {
        unknown("internet, othernet, define:LIST, special:LIST", "it watches nothing");
      }
    } else if (key == "block") {
      if (value != "card" && value != "ip" && value != "no")
        unknown("card, ip, no", "the block kind stays as before it, no when alone");
    } else if (key == "audit") {
      if (value != "yes_later" && value != "yes_try" && value != "no")
        unknown("yes_later, yes_try, no", "the audit kind stays as before it, no when alone");
    } else if (key == "pop") {
      if (value != "once" && value != "repeat" && value != "always")
        unknown("once, repeat, always", "the alarm kind stays as before it, once when alone");
    } else {
      v.warnings.push_back("the key " + quoted(key) + " is not known (net, block, audit, pop); it is ignored");
    }
  }
  // "net=foo" passes the key search above yet sets no bit; the text is still accepted, with this
  // warning.
  if (net == 0) v.warnings.push_back("no net value is recognised: the policy watches for nothing");
  return v;
}

PolicyVerdict check_policies(const AgentConfig& cfg, const std::string& file) {
  PolicyVerdict out;
  auto where = [&](const std::string& pid) {
    auto p = cfg.setting_lines.find(pid);
    return file + ":" + std::to_string(p == cfg.setting_lines.end() ? 0 : p->second) + ": ";
  };
  bool listed = false;
  for (const pal::PolicyEntry& e : cfg.policies) {
    // functions and types are read as pairs by position; the shorter list ends the loop, so
    // neither is read past its end.
    for (size_t j = 0; j < e.functions.size() && j < e.types.size(); ++j) {
      if (e.functions[j] != kPluginFunction) continue;
      // Set before the type and setting checks: a policy skipped by those has its own warning and
      // must not also bring the one at the end that no policy lists the function.
      listed = true;
      if (e.types[j] != 3 && e.types[j] != 4) {
        out.warnings.push_back(where(e.pid) + "policy " + quoted(e.pid) + " lists function 32768 with type " +
                               std::to_string(e.types[j]) + ", which the plug-in skips (3 or 4)");
        continue;
      }
      auto s = e.settings.find(kPluginFunction);
      if (s == e.settings.end()) {
        out.warnings.push_back(where(e.pid) + "policy " + quoted(e.pid) +
                               " has no setting for function 32768; the plug-in skips it");
        continue;
      }
      // Expanding has to come first: a bare keyword contains no "net=" and would be refused with
      // -1.
      const std::string text = expand_policy_keyword(s->second);
      TextVerdict t = check_policy_text(text);
      for (auto& w : lint_policy_text(text)) t.warnings.push_back(std::move(w));
      if (t.code != 0) {
        // The plug-in would go on to a later entry, but the one the administrator wrote
        // first is the one meant: refusing says so instead of silently taking another.
        out.ok = false;
        out.error = where(e.pid) + "policy " + quoted(e.pid) + " would be rejected (" +
                    std::to_string(t.code) + "): " + t.reason;
        return out;
      }
      // The first text taken is the one in force; the plug-in reads no further.
      out.has_policy = true;
      out.policy_id = e.pid;
      out.text = text;
      // Text warnings are handed on only for a text that is taken; a refusal returns above with
      // its error and the warnings of entries skipped earlier.
      for (const auto& w : t.warnings) out.warnings.push_back(where(e.pid) + "policy " + quoted(e.pid) + ": " + w);
      return out;
    }
  }
  if (!listed) out.warnings.push_back(file + ": no policy lists function 32768: the plug-in watches nothing");
  return out;
}

}  // namespace corvane
