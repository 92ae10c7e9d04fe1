#include "runtime/agenthost/delivery/event_text.h"

#include <nlohmann/json.hpp>

#include "runtime/agenthost/delivery/record_words.h"
#include "runtime/agenthost/service/log.h"

namespace corvane {

namespace {

struct Kind {
  const char* name;
  const char* id;
  int priority;
};

// Fixed for good: the catalog and every collector's filters know the kinds by them.
constexpr Kind kKinds[] = {
    {event_kind::incident, "249b5ba524dc40b98cc0f244458077b0", 4},
    {event_kind::alarm, "d92e5a7a72d44c9784f5c76af7d9a23f", 4},
    {event_kind::block_begun, "db8c6b4c7cd1408487dfc3c15ab62b62", 4},
    {event_kind::block_lifted, "d4c69d9079744580bf834c8ec6c39a0a", 5},
    {event_kind::checkin, "07d9f9bd4c5c46f4aa19a0eb42657e98", 5},
    {event_kind::policy_refused, "0ddadfdc8400476881ed0877a5101f5b", 3},
    {event_kind::block_failed, "0e65d6748f6947c0aa0f60daa087d7c7", 3},
    {event_kind::test_incident, "462c842425134df1abc60d0410d4bfe0", 5},
};

std::string text_of(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "";
  const auto& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return "";
}

std::string hex_function(const std::string& decimal) {
  char* end = nullptr;
  const long v = std::strtol(decimal.c_str(), &end, 10);
  if (decimal.empty() || *end) return decimal;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

// What every entry says of when and where: the time it happened (the host took it) and the
// agent, so that each entry stands alone wherever it is kept.
void add_time_and_agent(EventText& t, const OutboxEntry& e, const nlohmann::json& body) {
  const nlohmann::json agent = body.is_object() && body.contains("agent") ? body["agent"] : nlohmann::json();
  // An incident carries its own time (less the wait in the plug-in's queue); an event
  // happened when the host took it.
  const std::string at = text_of(body, "event_time");
  t.fields.push_back({"EVENT_TIME", at.empty() ? rfc3339_time(e.received_ms) : at});
  t.fields.push_back({"AGENT_ID", text_of(agent, "agent_id")});
  t.fields.push_back({"AGENT_TITLE", text_of(agent, "agent_title")});
  t.fields.push_back({"HOST_NAME", text_of(agent, "host_name")});
}

// "kind: what happened [report id]": a tool that keeps only the message keeps both ends.
std::string framed(const OutboxEntry& e, const std::string& text) {
  const bool begins = text.compare(0, e.kind.size() + 1, e.kind + " ") == 0;  // "alarm shown: ..."
  return (begins ? "" : e.kind + ": ") + text + " [report " + e.id + "]";
}

}  // namespace

std::string message_id_of(const std::string& kind) {
  for (const Kind& k : kKinds)
    if (kind == k.name) return k.id;
  return "";
}

std::vector<EventText> describe(const OutboxEntry& e) {
  int priority = 5;
  for (const Kind& k : kKinds)
    if (e.kind == k.name) priority = k.priority;
  const nlohmann::json body = nlohmann::json::parse(e.body, nullptr, false);
  auto base = [&] {
    EventText t;
    t.message_id = message_id_of(e.kind);
    t.priority = priority;
    t.fields = {{"KIND", e.kind}, {"REPORT_ID", e.id}};
    return t;
  };
  std::vector<EventText> out;
  if (e.kind == event_kind::incident) {
    const nlohmann::json recs = body.is_object() && body.contains("records") && body["records"].is_array()
                                    ? body["records"]
                                    : nlohmann::json::array();
    const std::string block = text_of(body, "block_kind");
    const nlohmann::json trigger = body.is_object() && body.contains("trigger") ? body["trigger"] : nlohmann::json();
    for (size_t i = 0; i < recs.size(); ++i) {
      const auto& r = recs[i];
      EventText t = base();
      const std::string policy = text_of(r, "pid"), evidence = text_of(r, "evidence");
      const std::string evidence_line = one_line(evidence);
      t.message = framed(e, "unauthorized network outreach under policy " + (policy.empty() ? "(none)" : policy) +
                                (block.empty() ? "" : ", block " + block) + ": " + evidence_line);
      t.cut_size = evidence_line.size();
      t.cut_at = t.message.size() - (" [report " + e.id + "]").size() - t.cut_size;
      t.fields.push_back({"POLICY_ID", policy});
      if (!block.empty()) t.fields.push_back({"BLOCK_KIND", block});
      t.fields.push_back({"FUNCTION", hex_function(text_of(r, "function"))});
      t.fields.push_back({"AGE_S", text_of(r, "time")});
      t.fields.push_back({"OFFLINE", text_of(r, "offline")});
      // The plug-in's record names no user: the agent's (configured, or the seat's) stands in.
      std::string user = text_of(r, "user");
      if (user.empty() && body.contains("agent")) user = text_of(body["agent"], "user_name");
      t.fields.push_back({"USER", user});
      t.fields.push_back({"EVIDENCE", evidence});
      if (recs.size() > 1) t.fields.push_back({"RECORD", std::to_string(i)});
      t.fields.push_back({"PLUG", e.plug});
      t.fields.push_back({"CATA", e.cata});
      if (trigger.is_object()) {
        t.fields.push_back({"TRIGGER_PROBE", text_of(trigger, "probe")});
        t.fields.push_back({"TRIGGER_TARGET", text_of(trigger, "target")});
        if (!text_of(trigger, "gateway").empty()) t.fields.push_back({"TRIGGER_GATEWAY", text_of(trigger, "gateway")});
        t.fields.push_back({"TRIGGER_TIME", text_of(trigger, "seen")});
      } else {
        // Said either way, so that the catalog's sentence reads right and a filter finds it.
        t.fields.push_back({"TRIGGER_PROBE", "unknown"});
        t.fields.push_back({"TRIGGER_TARGET", "no probe line just before the report (it may have waited in the "
                                              "plug-in's queue)"});
      }
      add_time_and_agent(t, e, body);
      out.push_back(std::move(t));
    }
    if (recs.empty()) {
      EventText t = base();
      t.message = framed(e, "an empty incident report from " + e.plug + "/" + e.cata);
      add_time_and_agent(t, e, body);
      out.push_back(std::move(t));
    }
    return out;
  }
  EventText t = base();
  // Events carry their fields by the same names, lower-case, in their body.
  if (body.is_object())
    for (const auto& [k, v] : body.items()) {
      if (k == "message" || v.is_object() || v.is_array()) continue;
      std::string name;
      for (char c : k) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      // The host's alarm kinds are codes; people know them by the pop kind that shows them.
      if (name == "ALARM_KIND") {
        t.fields.push_back({name, alarm_kind_name(text_of(body, k.c_str()))});
        t.fields.push_back({"ALARM_KIND_CODE", text_of(body, k.c_str())});
        continue;
      }
      t.fields.push_back({name, text_of(body, k.c_str())});
    }
  const std::string what = text_of(body, "message");
  t.message = what.empty() ? e.kind + " [report " + e.id + "]" : framed(e, what);
  add_time_and_agent(t, e, body);
  out.push_back(std::move(t));
  return out;
}

}  // namespace corvane
