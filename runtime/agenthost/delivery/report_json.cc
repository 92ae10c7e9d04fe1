#include "runtime/agenthost/delivery/report_json.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "runtime/agenthost/delivery/record_words.h"

namespace corvane {

namespace {

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when it is not one.
size_t utf8_len(const unsigned char* p, size_t left) {
  unsigned c = p[0];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  unsigned cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3f);
  static const unsigned min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

// Invalid UTF-8 becomes U+FFFD: a body the server cannot parse would be refused forever
// and hold up every report queued behind it.
std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = p[i];
    size_t n = utf8_len(p + i, text.size() - i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string report_json(const std::string& plug, const std::string& cata, int reserved,
                        const Identity& who, const std::vector<RecordFields>& records) {
  long long queued_s = 0;
  for (const RecordFields& r : records) queued_s = std::max<long long>(queued_s, r.time);
  nlohmann::json recs = nlohmann::json::array();
  for (const RecordFields& r : records)
    recs.push_back({{"pid", r.pid},
                    {"user", r.user},
                    {"function", r.function},
                    {"time", r.time},
                    {"flag", r.flag},
                    {"evidence", r.evidence},
                    {"offline", r.offline},
                    {"level", r.level}});
  nlohmann::json j = {{"plug", plug},
                      {"cata", cata},
                      {"reserved", reserved},
                      {"agent",
                       {{"user_name", who.user_name},
                        {"agent_server", who.agent_server},
                        {"agent_title", who.agent_title},
                        {"agent_id", who.agent_id},
                        {"host_name", who.host_name},
                        {"user_source", who.user_source}}},
                      {"received_ms", who.received_ms},
                      {"event_time", rfc3339_time(incident_ms(who.received_ms, queued_s))},
                      {"records", recs}};
  // Beside the plug-in's records, which stay as it filed them.
  if (!who.trigger.probe.empty())
    j["trigger"] = {{"probe", who.trigger.probe},
                    {"target", who.trigger.target},
                    {"gateway", who.trigger.gateway},
                    {"seen", rfc3339_time(who.trigger.seen_ms)}};
  if (!who.report_id.empty()) j["report_id"] = who.report_id;
  if (!who.block_kind.empty()) j["block_kind"] = who.block_kind;
  // Invalid UTF-8 becomes U+FFFD: a body the server cannot parse would be refused forever
  // and hold up every report queued behind it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane
