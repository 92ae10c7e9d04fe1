// `status` as data: the report gathered from the agent's state file, the configuration
// taken from disk, the system and the outbox; and its two forms, text and JSON
// (docs/schema/status.schema.json), each made from the report alone.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/agenthost/alarms/center.h"
#include "runtime/agenthost/delivery/outbox.h"
#include "runtime/agenthost/protection/drop.h"
#include "runtime/os/os.h"

namespace corvane {

struct AgentConfig;
class TakenConfig;

// What protects the machine now; the words the outputs give are protection_word's.
enum class Protection {
  not_running,
  starting,
  no_policy,
  monitoring,
  adapter_block,  // holding an adapter block
  ip_drop,        // holding an IP drop
  restarting,
  stopped,
  failing,
  other  // a word of the agent's this program does not know (StatusReport::protection_said)
};
const char* protection_word(Protection p);
// The state the agent told in its own word; other for a word not known here.
Protection protection_of_word(const std::string& word);

enum class MarkerState { present, absent, unknown };

struct ProtectionFailure {
  std::string what;  // "IP drop", "adapter block"
  std::int64_t since_ms = 0;
  std::string reason;
  int refused_attempts = 0;
};

struct PolicyInForce {
  std::string id;
  std::string text;
};

struct LinkState {
  std::string name;
  bool up = false;
};

// Every field is known unless it says how it is not; an empty text is an absent one.
struct StatusReport {
  std::string config_path;
  std::string config_refused;  // why the file would be refused now; empty: it would be taken

  bool running = false;
  int pid = 0;                          // 0: unknown
  std::optional<std::int64_t> since_ms;  // the running agent's first start
  std::optional<int> restarts;
  std::string last_restart;
  std::string last_refused_configuration;

  std::string plugin;
  std::optional<PolicyInForce> policy;
  std::vector<std::string> policy_warnings;

  Protection protection = Protection::not_running;
  std::string protection_said;  // the agent's word, when protection is other
  std::optional<ProtectionFailure> failure;
  std::vector<std::string> protection_warnings;

  MarkerState marker = MarkerState::unknown;
  std::string marker_since;  // the marker's value (when the block began), while present

  bool drop_table = false;
  bool drop_in_force = false;
  std::optional<double> drop_lifts_in_s;
  std::vector<LinkState> links;  // by name

  std::string server_url;  // empty: none configured
  bool server_online = false;
  std::string server_why;  // why it counts as offline, none while online

  std::optional<std::int64_t> pending_reports;  // the plug-in's archive; unknown: unreadable
  std::optional<std::int64_t> outbox_reports;   // the outbox's incidents owed; unknown: unreadable
  std::optional<std::int64_t> delivered_reports;
  // Each destination's queue and last failure; none without an outbox.
  std::optional<std::vector<DestinationState>> destinations;
  std::vector<AlarmRecord> last_alarms;  // oldest first; at_ms < 0 where a line's time is unreadable

  // What some destination still waits for: the plug-in's queue and the outbox's incidents
  // together; unknown when either is.
  std::optional<std::int64_t> undelivered_reports() const;
};

// The report's protection in the outputs' word (the agent's own where it is other).
const char* status_protection_word(const StatusReport& r);

// What status reads beyond files: the Os (the registry's marker, the links), the kernel's
// drop and the management server.
struct StatusSources {
  pal::Os& os;
  std::function<BlockState()> ip_drop;
  std::function<bool(const AgentConfig& cfg, std::string* why)> server_online;
};
// The machine's own: nftables and the server asked over the network.
StatusSources system_status_sources(pal::Os& os);

// The report from the configuration as taken (its folders say where the rest is).
StatusReport gather_status(const TakenConfig& taken, const StatusSources& from);
std::string status_text(const StatusReport& r);
nlohmann::json status_json(const StatusReport& r);

}  // namespace corvane
