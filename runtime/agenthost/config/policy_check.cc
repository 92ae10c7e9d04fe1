#include "runtime/agenthost/config/policy_check.h"

#include <cctype>

#include "policy/HPolicyText.h"
#include "runtime/agenthost/config/policy_lint.h"

namespace corvane {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string expand_policy_keyword(const std::string& text) {
  const HString meant = policy_keyword_text(HString(text));
  return meant.empty() ? text : meant.get_str();
}

TextVerdict check_policy_text(const std::string& text) {
  TextVerdict v;
  // The plug-in's own parser: what it would take is what is judged.
  const HPolicyText parsed = parse_policy_text(HString(text));
  v.code = parsed.mi_code;
  const std::string refused = parsed.mstr_refused.get_str();
  if (const MendedText m = mend_policy_text(text); !m.text.empty()) {
    const HPolicyText meant = parse_policy_text(HString(m.text));
    v.mistake = "the text has " + m.what;
    if (meant.mi_code == 0 && meant.mvt_ignored.empty()) v.mistake += "; did you mean \"" + m.text + "\"?";
  }
  switch (v.code) {
    case 0:
      break;
    case -1:
    case -2:
    case -3:
    case -4: {
      static const char* const kKeys[] = {"net=", "block=", "audit=", "pop="};
      v.reason = std::string("the policy text has no ") + kKeys[-v.code - 1] + " setting";
      return v;
    }
    case -5:
      v.reason = "the piece " + quoted(refused) + " is not one key=value";
      return v;
    default:
      v.reason = std::string("the ") + (v.code == -7 ? "define:" : "special:") + " list is empty";
      return v;
  }
  static const struct {
    const char* key;
    const char* known;
    const char* effect;
  } kValues[] = {
      {"net", "internet, othernet, define:LIST, special:LIST", "it watches nothing"},
      {"block", "card, ip, no", "the block kind stays as before it, no when alone"},
      {"audit", "yes_later, yes_try, no", "the audit kind stays as before it, no when alone"},
      {"pop", "once, repeat, always", "the alarm kind stays as before it, once when alone"},
  };
  for (const HPolicyPiece& p : parsed.mvt_ignored) {
    const std::string key = p.key.get_str(), value = p.value.get_str();
    bool known_key = false;
    for (const auto& k : kValues) {
      if (key != k.key) continue;
      known_key = true;
      v.warnings.push_back(key + "=" + value + " is not a known value (" + k.known + "); " + k.effect);
    }
    if (!known_key)
      v.warnings.push_back("the key " + quoted(key) + " is not known (net, block, audit, pop); it is ignored");
  }
  if (parsed.mi_net_type == 0)
    v.warnings.push_back("no net value is recognised: the policy watches for nothing");
  return v;
}

PolicyVerdict check_policies(const AgentConfig& cfg, const std::string& file) {
  PolicyVerdict out;
  // The policies come whole from one file: the last that has [[policy]] tables.
  const auto from = cfg.origins.find("policy");
  const std::string& policy_file = from == cfg.origins.end() || from->second.file.empty() ? file : from->second.file;
  auto where = [&](const std::string& pid) {
    auto p = cfg.setting_lines.find(pid);
    return policy_file + ":" + std::to_string(p == cfg.setting_lines.end() ? 0 : p->second) + ": ";
  };
  bool listed = false;
  for (const pal::PolicyEntry& e : cfg.policies) {
    for (size_t j = 0; j < e.functions.size() && j < e.types.size(); ++j) {
      if (e.functions[j] != kPluginFunction) continue;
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
      const std::string text = expand_policy_keyword(s->second);
      TextVerdict t = check_policy_text(text);
      for (auto& w : lint_policy_text(text)) t.warnings.push_back(std::move(w));
      if (t.code != 0) {
        // The plug-in would go on to a later entry, but the one the administrator wrote
        // first is the one meant: refusing says so instead of silently taking another.
        out.ok = false;
        out.error = where(e.pid) + "policy " + quoted(e.pid) + " would be rejected (" +
                    std::to_string(t.code) + "): " + t.reason + (t.mistake.empty() ? "" : "; " + t.mistake);
        return out;
      }
      // Taken, but not as written: " block=ip" is a key of its own, and the drop meant is none.
      if (!t.mistake.empty()) {
        out.ok = false;
        out.error = where(e.pid) + "policy " + quoted(e.pid) + " would not be read as meant: " + t.mistake;
        return out;
      }
      // The first text taken is the one in force; the plug-in reads no further.
      out.has_policy = true;
      out.policy_id = e.pid;
      out.text = text;
      for (const auto& w : t.warnings) out.warnings.push_back(where(e.pid) + "policy " + quoted(e.pid) + ": " + w);
      return out;
    }
  }
  if (!listed) out.warnings.push_back(file + ": no policy lists function 32768: the plug-in watches nothing");
  return out;
}

}  // namespace corvane
