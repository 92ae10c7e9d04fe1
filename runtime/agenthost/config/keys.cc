#include "runtime/agenthost/config/keys.h"

namespace corvane {

const std::map<std::string, std::set<std::string>>& config_keys() {
  static const std::map<std::string, std::set<std::string>> keys = {
      {"",
       {"plugin", "heartbeat_seconds", "server", "identity", "language", "alarms", "folders", "history", "block",
        "policy", "sinks"}},
      {"server", {"url", "proxy", "timeout_ms", "check_seconds"}},
      {"identity", {"user_name", "agent_server", "agent_title", "agent_id"}},
      {"alarms", {"repop_seconds"}},
      {"history", {"max_age_days", "max_count"}},
      {"folders", {"exe_dir", "windows_dir", "log_dir", "data_dir", "registry_path"}},
      {"block", {"probe_exemption", "probe_mark"}},
      {"sinks",
       {"server", "journal", "relp", "outbox_max_entries", "outbox_max_bytes", "retry_first_seconds",
        "retry_max_seconds"}},
      {"sinks.relp",
       {"host", "port", "timeout_seconds", "tls", "ca_file", "cert_file", "key_file", "permitted_peers", "facility",
        "max_message_bytes"}},
      {"policy", {"id", "functions", "types", "settings", "alarm"}},
  };
  return keys;
}

}  // namespace corvane
