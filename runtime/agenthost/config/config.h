// The agent's configuration: one TOML file holding the policy store, the management
// server, the identity records, the language texts, the folders and the timers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/os/host.h"
#include "runtime/os/linux/os_linux.h"

namespace corvane {

// A syslog collector reached over RELP; off while host is empty.
struct RelpConfig {
  std::string host;
  int port = 2514;
  int timeout_s = 10;  // connecting and each acknowledgement end within this
  bool tls = false;
  std::string ca_file, cert_file, key_file;  // absolute paths
  std::vector<std::string> permitted_peers;   // names the collector's certificate may carry
  int facility = 4;                           // auth
  // A longer message is shortened (the evidence first) rather than cut by the collector:
  // under rsyslog's default maxMessageSize of 8 KiB.
  std::int64_t max_message_bytes = 8000;
  bool operator==(const RelpConfig&) const = default;
};

// Where the core hands reports and events on, and the bounds of its outbox.
struct SinksConfig {
  bool server = true;   // to the management server of [server], when it has a url
  bool journal = true;  // to the systemd journal
  // journal = "auto" (the default): only where journald runs (journal_in_use, journal_use.h).
  bool journal_auto = true;
  RelpConfig relp;
  std::int64_t outbox_max_entries = 10000;
  std::int64_t outbox_max_bytes = 64 << 20;
  int retry_first_s = 1;
  int retry_max_s = 300;
  bool operator==(const SinksConfig&) const = default;
};

// Where a setting was written, and its value as written there.
struct SettingOrigin {
  std::string file;
  int line = 0;
  std::string value;
  std::string text() const;  // "file:line"
  bool operator==(const SettingOrigin&) const = default;
};

// The folders and the drop's mark as the file gives them; equal when those are (what the
// program sets itself, as the tools' openers, is no setting).
struct FolderSettings : pal::LinuxOsConfig {
  // The five paths of [folders].
  bool same_paths(const FolderSettings& o) const;
  bool operator==(const FolderSettings& o) const;
};

// What a reload takes while the agent runs: handed to the Host (AgentHost::update) whole.
struct ReloadSettings {
  // The host's policy store, in file order, and the alarm text of each policy id.
  std::vector<pal::PolicyEntry> policies;
  std::map<std::string, std::string> alarm_texts;
  // The line of each policy's setting for the plug-in's function (or of its entry), for
  // messages that point the administrator at the text.
  std::map<std::string, int> setting_lines;

  std::string user_name;
  std::string agent_server;
  std::string agent_title;
  std::string agent_id;  // empty: the machine id

  // The local history of delivered reports keeps at most this many, none older.
  int history_max_age_days = 90;
  int history_max_count = 10000;

  std::map<int, std::string> language;  // 800: alarm title, 801: restore notice

  bool operator==(const ReloadSettings&) const = default;
};

// What takes effect at the next start (restart_needed names it); [sinks] alone is also
// tried in place, by making the destinations anew.
struct RestartSettings {
  std::string plugin_path;  // the plug-in library, loaded by path

  // The management server: "http://host:port" or "https://...", no trailing '/', its path
  // percent-encoded.
  std::string server_url;
  // The web proxy to it: unset, the environment's; empty, none; else "http://host:port".
  std::optional<std::string> server_proxy;
  int server_timeout_ms = 3000;  // every request to the server ends within this
  int online_check_s = 10;

  FolderSettings folders;

  SinksConfig sinks;

  int heartbeat_s = 30;
  int repop_s = 60;  // period of a re-popping alarm kind

  bool operator==(const RestartSettings&) const = default;
};

// Both parts as bases, so that every setting is read as cfg.name wherever it is used.
struct AgentConfig : RestartSettings, ReloadSettings {
  // Each setting's file and line, by its dotted name ("server.url", "sinks.relp.ca_file"):
  // where it was written, not what it is, so neither a reload's nor a restart's.
  std::map<std::string, SettingOrigin> origins;
  // The file:line of a setting, or the file alone when it was not written.
  std::string origin_of(const std::string& name, const std::string& file) const {
    auto o = origins.find(name);
    return o == origins.end() ? file : o->second.text();
  }
};

struct ConfigError {
  std::string file;
  int line = 0;  // 0 when the fault has no line (a missing file)
  std::string reason;
  std::string text() const;  // "file:line: reason"
};

// Reads the whole file; on any fault returns false, fills err and leaves out untouched, so
// that nobody ever runs on a half-read configuration.
bool read_config_file(const std::string& path, AgentConfig& out, ConfigError& err);
// The main file and then its drop-ins, each later one's settings over the earlier ones'
// (tables merged key by key); a fault names the file it is in. On a fault folders_anyway,
// when given, gets each [folders] path of the files read up to it that can be read: where
// the agent is, for the commands that need only that.
struct ConfigText {
  std::string file;
  std::string text;
};
bool read_config_texts(const std::vector<ConfigText>& files, AgentConfig& out, ConfigError& err,
                       pal::LinuxOsConfig* folders_anyway = nullptr);
bool read_config_text(std::string_view text, const std::string& file_name, AgentConfig& out,
                      ConfigError& err);

}  // namespace corvane
