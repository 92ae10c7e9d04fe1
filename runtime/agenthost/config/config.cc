/*
 * Turns TOML configuration texts, a first file and drop-ins laid over it, into one AgentConfig.
 * The texts are parsed in order and merged into a single tree, which is then read section by
 * section; last, the place and value of its settings are recorded by dotted name. The readers
 * check type and range as they copy and throw a Fault, with the node's file and line, at the first
 * thing wrong, which read_config_texts turns into a ConfigError. The result is built in a local
 * object and handed over once the whole tree has passed, so a refused configuration leaves the
 * caller's untouched.
 */
#include "runtime/agenthost/config/config.h"

#include "runtime/agenthost/config/keys.h"
#include "runtime/agenthost/config/server_url.h"
#include "runtime/agenthost/config/toml_words.h"

#include <toml++/toml.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace corvane {

std::string ConfigError::text() const {
  return file + ":" + std::to_string(line) + ": " + reason;
}

namespace {

// Where a node was written: its file (a drop-in's, or empty for the main file's) and line.
struct At {
  int line;
  std::string file;
};

// The path is the name that read_config_texts gave toml::parse along with the text. Nodes keep it
// through the merge, so a fault in the merged tree still names the file that wrote the value.
At at_of(const toml::source_region& r) {
  return {static_cast<int>(r.begin.line), r.path ? std::string(*r.path) : std::string()};
}
At line_of(const toml::node& n) { return at_of(n.source()); }
At line_of(const toml::key& k) { return at_of(k.source()); }

// A fault found while walking the parsed tree; carries where the node at fault was written.
struct Fault {
  At at;
  std::string reason;
};

// Stops at the first unknown key in the table's own sorted order, which need not be the first one
// in the file. `where` ends the message and is empty for the top level.
void check_keys(const toml::table& t, const std::set<std::string>& known, const std::string& where) {
  for (const auto& [k, v] : t) {
    (void)v;
    if (!known.count(std::string(k.str())))
      throw Fault{line_of(k), "unknown key \"" + std::string(k.str()) + "\"" + where};
  }
}

const toml::table& as_table(const toml::node& n, const std::string& name) {
  const toml::table* t = n.as_table();
  if (!t) throw Fault{line_of(n), name + " must be a table"};
  return *t;
}

std::string get_string(const toml::node& n, const std::string& name) {
  auto v = n.value_exact<std::string>();
  if (!v) throw Fault{line_of(n), name + " must be a string"};
  // TOML can write a NUL as an escape, and std::string would carry it, but C calls that take the
  // value would stop there and see a shorter string.
  if (v->find('\0') != std::string::npos) throw Fault{line_of(n), name + " holds a NUL character"};
  return *v;
}

int get_int(const toml::node& n, const std::string& name, std::int64_t lo, std::int64_t hi) {
  // value_exact converts nothing: 5.0 or "5" is refused, not rounded or parsed.
  auto v = n.value_exact<std::int64_t>();
  if (!v) throw Fault{line_of(n), name + " must be an integer"};
  if (*v < lo || *v > hi)
    throw Fault{line_of(n), name + " must be between " + std::to_string(lo) + " and " +
                                std::to_string(hi)};
  // The range check above is what makes the cast lossless, so lo and hi must themselves fit an
  // int.
  return static_cast<int>(*v);
}

std::vector<int> get_int_list(const toml::node& n, const std::string& name) {
  const toml::array* a = n.as_array();
  if (!a) throw Fault{line_of(n), name + " must be an array of integers"};
  std::vector<int> out;
  // The full int range is passed, so the check only keeps a 64-bit TOML integer from being cut; a
  // fault names the line of the item, not of the array.
  for (const toml::node& item : *a) out.push_back(get_int(item, name + " item", INT_MIN, INT_MAX));
  return out;
}

// A table key that names an integer, e.g. a function number or a language text id.
int key_number(const toml::key& k, const std::string& what) {
  const std::string s(k.str());
  errno = 0;
  char* end = nullptr;
  // Decimal, or hexadecimal with 0x as TOML writes it; a leading 0 is not octal here.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  // "0x8000" skips its prefix and gives 32768, "010" gives 10. A bare "0x" is too short to count
  // as hexadecimal, so it is read as decimal, stops at the x and is refused below.
  long long v = std::strtoll(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // The empty key needs its own test: strtoll reads nothing from it and leaves end at the
  // terminator, which would otherwise pass as 0. The int bounds catch what long long could still
  // hold.
  if (s.empty() || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX)
    throw Fault{line_of(k), what + " \"" + s + "\" is not an integer"};
  return static_cast<int>(v);
}

// Trailing slashes are dropped so that two spellings of a folder compare equal: "/var/lib/x//"
// becomes "/var/lib/x", while "/" alone stays.
std::string get_folder(const toml::node& n, const std::string& name) {
  std::string v = get_string(n, name);
  if (v.empty() || v[0] != '/') throw Fault{line_of(n), name + " must be an absolute path"};
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  return v;
}

std::string get_server_url(const toml::node& n) {
  ServerUrl u;
  std::string why;
  if (!parse_server_url(get_string(n, "server.url"), u, why, "server.url")) throw Fault{line_of(n), why};
  return u.url;
}

// An empty string is accepted and gives an empty proxy, so a drop-in can clear one that an earlier
// file set.
std::string get_proxy(const toml::node& n) {
  const std::string v = get_string(n, "server.proxy");
  std::string out, why;
  if (!v.empty() && !parse_proxy_url(v, out, why, "server.proxy")) throw Fault{line_of(n), why};
  return out;
}

bool get_bool(const toml::node& n, const std::string& name) {
  auto v = n.value_exact<bool>();
  if (!v) throw Fault{line_of(n), name + " must be true or false"};
  return *v;
}

// table_line is the place to report when something is absent, since a key that was never written
// has no line of its own.
void read_relp(const toml::table& t, RelpConfig& r, const At& table_line) {
  check_keys(t, config_keys().at("sinks.relp"), " in [sinks.relp]");
  const toml::node* host = t.get("host");
  if (!host) throw Fault{table_line, "[sinks.relp] has no host"};
  r.host = get_string(*host, "sinks.relp.host");
  if (r.host.empty()) throw Fault{line_of(*host), "sinks.relp.host is empty"};
  // The bytes are taken as unsigned so that those of 0x80 and above are not negative and caught by
  // the first test. A colon passes, as an IPv6 address needs it; a space, control character, slash
  // or quote does not.
  for (unsigned char c : r.host)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '"' || c == '\\')
      throw Fault{line_of(*host), "sinks.relp.host must be a host name or an address"};
  if (const toml::node* u = t.get("port")) r.port = get_int(*u, "sinks.relp.port", 1, 65535);
  if (const toml::node* u = t.get("timeout_seconds")) r.timeout_s = get_int(*u, "sinks.relp.timeout_seconds", 1, 600);
  if (const toml::node* u = t.get("facility")) r.facility = get_int(*u, "sinks.relp.facility", 0, 23);
  if (const toml::node* u = t.get("max_message_bytes"))
    r.max_message_bytes = get_int(*u, "sinks.relp.max_message_bytes", 2048, 16 << 20);
  const toml::node* tls = t.get("tls");
  // Must be read before the file keys and permitted_peers below, which are refused when r.tls is
  // off.
  if (tls) r.tls = get_bool(*tls, "sinks.relp.tls");
  struct File {
    const char* key;
    std::string* out;
  };
  // The paths follow the rule of the folders: absolute, trailing slashes dropped. Giving one
  // without TLS is a fault rather than ignored, so nobody believes the link is encrypted when it
  // is not.
  for (File f : {File{"ca_file", &r.ca_file}, File{"cert_file", &r.cert_file}, File{"key_file", &r.key_file}}) {
    const toml::node* u = t.get(f.key);
    if (!u) continue;
    *f.out = get_folder(*u, std::string("sinks.relp.") + f.key);
    if (!r.tls) throw Fault{line_of(*u), std::string("sinks.relp.") + f.key + " needs tls = true"};
  }
  if (const toml::node* u = t.get("permitted_peers")) {
    const toml::array* a = u->as_array();
    if (!a) throw Fault{line_of(*u), "sinks.relp.permitted_peers must be an array of names"};
    for (const toml::node& item : *a) {
      std::string peer = get_string(item, "sinks.relp.permitted_peers item");
      if (peer.empty()) throw Fault{line_of(item), "sinks.relp.permitted_peers holds an empty name"};
      r.permitted_peers.push_back(std::move(peer));
    }
    if (!r.tls) throw Fault{line_of(*u), "sinks.relp.permitted_peers needs tls = true"};
  }
  if (r.tls && r.ca_file.empty()) throw Fault{line_of(*tls), "sinks.relp.tls needs ca_file, the collector's CA"};
  // True when exactly one of the two is set. The fault points at the one that was written, because
  // the missing one has no line: with cert_file alone, it is cert_file's.
  if (r.cert_file.empty() != r.key_file.empty())
    throw Fault{line_of(*t.get(r.cert_file.empty() ? "key_file" : "cert_file")),
                "sinks.relp.cert_file and key_file go together"};
}

void read_sinks(const toml::table& t, SinksConfig& s) {
  check_keys(t, config_keys().at("sinks"), " in [sinks]");
  if (const toml::node* u = t.get("server")) s.server = get_bool(*u, "sinks.server");
  if (const toml::node* u = t.get("journal")) {
    // At most one of these holds a value. true and false set journal and turn auto off; "auto"
    // leaves flag empty, so journal_auto becomes true and journal starts as true. Other strings
    // and numbers are refused.
    const auto word = u->value_exact<std::string>();
    const auto flag = u->value_exact<bool>();
    if (!flag && !(word && *word == "auto"))
      throw Fault{line_of(*u), "sinks.journal must be true, false or \"auto\""};
    s.journal_auto = !flag;
    s.journal = flag.value_or(true);
  }
  if (const toml::node* u = t.get("outbox_max_entries"))
    s.outbox_max_entries = get_int(*u, "sinks.outbox_max_entries", 1, 10000000);
  if (const toml::node* u = t.get("outbox_max_bytes"))
    s.outbox_max_bytes = get_int(*u, "sinks.outbox_max_bytes", 65536, INT_MAX);
  if (const toml::node* u = t.get("retry_first_seconds"))
    s.retry_first_s = get_int(*u, "sinks.retry_first_seconds", 1, 3600);
  if (const toml::node* u = t.get("retry_max_seconds")) {
    s.retry_max_s = get_int(*u, "sinks.retry_max_seconds", 1, 86400);
    // retry_first_seconds has to be read before this, so that the comparison uses the written
    // value and not the default. Equal values pass.
    if (s.retry_max_s < s.retry_first_s)
      throw Fault{line_of(*u), "sinks.retry_max_seconds is below sinks.retry_first_seconds"};
  }
  if (const toml::node* u = t.get("relp")) read_relp(as_table(*u, "sinks.relp"), s.relp, line_of(*u));
}

// `seen` is shared by the calls for one configuration and catches a repeated id; `line` is where
// the [[policy]] table starts, for faults that concern the table as a whole.
void read_policy(const toml::table& t, AgentConfig& cfg, std::set<std::string>& seen, const At& line) {
  check_keys(t, config_keys().at("policy"), " in [[policy]]");
  pal::PolicyEntry e;
  const toml::node* id = t.get("id");
  if (!id) throw Fault{line, "[[policy]] has no id"};
  e.pid = get_string(*id, "policy id");
  if (e.pid.empty()) throw Fault{line_of(*id), "policy id is empty"};
  if (!seen.insert(e.pid).second)
    throw Fault{line_of(*id), "policy id \"" + e.pid + "\" appears twice"};
  if (const toml::node* f = t.get("functions")) e.functions = get_int_list(*f, "functions");
  if (const toml::node* ty = t.get("types")) e.types = get_int_list(*ty, "types");
  // The two lists must have the same length: leaving both out passes as 0 and 0, three functions
  // with two types does not.
  if (e.functions.size() != e.types.size())
    throw Fault{line, "policy \"" + e.pid + "\" has " + std::to_string(e.functions.size()) +
                          " function numbers but " + std::to_string(e.types.size()) + " type codes"};
  if (const toml::node* s = t.get("settings")) {
    const toml::table& st = as_table(*s, "settings");
    for (const auto& [k, v] : st) {
      // The keys are numbers, so check_keys cannot serve here. "0x10" and "16" are different keys
      // to TOML but the same number: the one walked later replaces the other.
      const int fn = key_number(k, "function number");
      e.settings[fn] = get_string(v, "setting");
      if (fn == 0x8000) cfg.setting_lines[e.pid] = line_of(v).line;
    }
  }
  // emplace does not overwrite, so the line of setting 0x8000 stands if it was recorded above;
  // otherwise the policy's own line is kept.
  cfg.setting_lines.emplace(e.pid, line.line);
  if (const toml::node* a = t.get("alarm")) cfg.alarm_texts[e.pid] = get_string(*a, "alarm");
  // Has to come last: the move takes e.pid with it, and the lines above use it as a key.
  cfg.policies.push_back(std::move(e));
}

// The paths of [folders], for reading them and comparing them.
constexpr std::pair<const char*, std::string pal::LinuxOsConfig::*> kFolderKeys[] = {
    {"exe_dir", &pal::LinuxOsConfig::exe_dir}, {"windows_dir", &pal::LinuxOsConfig::windows_dir},
    {"log_dir", &pal::LinuxOsConfig::log_dir}, {"data_dir", &pal::LinuxOsConfig::data_dir},
    {"registry_path", &pal::LinuxOsConfig::registry_path}};

// lenient: each one that can be read, the others left as they are (where to find the agent
// when the rest of the file is at fault).
void read_folders(const toml::table& t, pal::LinuxOsConfig& f, bool lenient) {
  // A new folder goes into kFolderKeys, which serves both this and same_paths, and into the
  // "folders" entry of config_keys, or check_keys refuses it.
  for (const auto& [key, slot] : kFolderKeys) {
    const toml::node* u = t.get(key);
    if (!u) continue;
    try {
      f.*slot = get_folder(*u, std::string("folders.") + key);
    } catch (const Fault&) {
      if (!lenient) throw;
    }
  }
}

void read_tree(const toml::table& root, AgentConfig& cfg) {
  // Section names passed to at() must exist in config_keys: a missing one throws
  // std::out_of_range, which read_config_texts does not catch.
  check_keys(root, config_keys().at(""), "");
  if (const toml::node* n = root.get("plugin")) cfg.plugin_path = get_string(*n, "plugin");
  if (const toml::node* n = root.get("heartbeat_seconds"))
    cfg.heartbeat_s = get_int(*n, "heartbeat_seconds", 1, 86400);

  if (const toml::node* n = root.get("server")) {
    const toml::table& t = as_table(*n, "server");
    check_keys(t, config_keys().at("server"), " in [server]");
    if (const toml::node* u = t.get("url")) cfg.server_url = get_server_url(*u);
    if (const toml::node* u = t.get("proxy")) cfg.server_proxy = get_proxy(*u);
    if (const toml::node* u = t.get("timeout_ms"))
      cfg.server_timeout_ms = get_int(*u, "server.timeout_ms", 100, 600000);
    if (const toml::node* u = t.get("check_seconds"))
      cfg.online_check_s = get_int(*u, "server.check_seconds", 1, 86400);
  }
  if (const toml::node* n = root.get("identity")) {
    const toml::table& t = as_table(*n, "identity");
    check_keys(t, config_keys().at("identity"), " in [identity]");
    if (const toml::node* u = t.get("agent_id")) cfg.agent_id = get_string(*u, "identity.agent_id");
    if (const toml::node* u = t.get("user_name")) cfg.user_name = get_string(*u, "identity.user_name");
    if (const toml::node* u = t.get("agent_server")) cfg.agent_server = get_string(*u, "identity.agent_server");
    if (const toml::node* u = t.get("agent_title")) cfg.agent_title = get_string(*u, "identity.agent_title");
  }
  if (const toml::node* n = root.get("language")) {
    const toml::table& t = as_table(*n, "language");
    // No check_keys here, as the keys are text ids; key_number does the refusing.
    for (const auto& [k, v] : t) cfg.language[key_number(k, "language text id")] = get_string(v, "language text");
  }
  if (const toml::node* n = root.get("alarms")) {
    const toml::table& t = as_table(*n, "alarms");
    check_keys(t, config_keys().at("alarms"), " in [alarms]");
    if (const toml::node* u = t.get("repop_seconds")) cfg.repop_s = get_int(*u, "alarms.repop_seconds", 1, 86400);
  }
  if (const toml::node* n = root.get("history")) {
    const toml::table& t = as_table(*n, "history");
    check_keys(t, config_keys().at("history"), " in [history]");
    if (const toml::node* u = t.get("max_age_days"))
      cfg.history_max_age_days = get_int(*u, "history.max_age_days", 1, 36500);
    if (const toml::node* u = t.get("max_count")) cfg.history_max_count = get_int(*u, "history.max_count", 1, 10000000);
  }
  if (const toml::node* n = root.get("folders")) {
    const toml::table& t = as_table(*n, "folders");
    check_keys(t, config_keys().at("folders"), " in [folders]");
    read_folders(t, cfg.folders, false);
  }
  if (const toml::node* n = root.get("block")) {
    const toml::table& t = as_table(*n, "block");
    check_keys(t, config_keys().at("block"), " in [block]");
    bool exempt = true;
    if (const toml::node* u = t.get("probe_exemption")) {
      auto v = u->value_exact<bool>();
      if (!v) throw Fault{line_of(*u), "block.probe_exemption must be true or false"};
      exempt = *v;
    }
    if (const toml::node* u = t.get("probe_mark"))
      cfg.folders.probe_mark = static_cast<std::uint32_t>(get_int(*u, "block.probe_mark", 1, INT_MAX));
    // Comes after probe_mark is read, so that switching the exemption off wins over a mark written
    // beside it. A mark of 0 cannot be written directly, as the range starts at 1.
    if (!exempt) cfg.folders.probe_mark = 0;
  }
  if (const toml::node* n = root.get("sinks")) read_sinks(as_table(*n, "sinks"), cfg.sinks);
  if (const toml::node* n = root.get("policy")) {
    const toml::array* a = n->as_array();
    // An empty array does not count as an array of tables, so `policy = []` is refused too. The
    // check also makes the as_table() dereference in the loop valid.
    if (!a || !a->is_array_of_tables()) throw Fault{line_of(*n), "policy must be written as [[policy]] tables"};
    std::set<std::string> seen;
    for (const toml::node& item : *a) read_policy(*item.as_table(), cfg, seen, line_of(item));
  }
}

}  // namespace

namespace {

// A drop-in's keys over what the files before it set: a table is merged key by key, any
// other value (a list of [[policy]] tables too) replaces the earlier one whole.
void merge_into(toml::table& base, toml::table&& over) {
  // With [server] url and timeout_ms in the first file and only url in a drop-in, timeout_ms
  // survives. A merged table keeps the place of the earlier file, while a replaced value brings
  // its own, so faults about a value point at the drop-in.
  for (auto&& [k, v] : over) {
    toml::node* old = base.get(k.str());
    if (old && old->is_table() && v.is_table()) {
      merge_into(*old->as_table(), std::move(*v.as_table()));
      continue;
    }
    base.insert_or_assign(k, std::move(v));
  }
}

// Where each setting was written, by its dotted name ("server.url"); a list of tables by
// its own name.
void record_origins(const toml::table& t, const std::string& prefix, std::map<std::string, SettingOrigin>& out) {
  // Tables are descended into and get no entry themselves. A list of tables is not opened: three
  // policies are recorded once, under "policy", as "3 table(s)".
  for (const auto& [k, v] : t) {
    const std::string name = prefix + std::string(k.str());
    if (const toml::table* sub = v.as_table()) {
      record_origins(*sub, name + ".", out);
      continue;
    }
    const At at = line_of(v);
    std::ostringstream value;
    if (const toml::array* a = v.as_array(); a && a->is_array_of_tables()) value << a->size() << " table(s)";
    else value << toml::toml_formatter(v, toml::format_flags::none);
    out[name] = SettingOrigin{at.file, at.line, value.str()};
  }
}

}  // namespace

std::string SettingOrigin::text() const { return file + ":" + std::to_string(line); }

// Compares the paths alone, so that a changed probe_mark can be told apart from a moved folder;
// operator== takes in both.
bool FolderSettings::same_paths(const FolderSettings& o) const {
  for (const auto& [key, slot] : kFolderKeys)
    if (this->*slot != o.*slot) return false;
  return true;
}

bool FolderSettings::operator==(const FolderSettings& o) const { return same_paths(o) && probe_mark == o.probe_mark; }

bool read_config_texts(const std::vector<ConfigText>& files, AgentConfig& out, ConfigError& err,
                       pal::LinuxOsConfig* folders_anyway) {
  err = ConfigError{files.empty() ? std::string() : files[0].file, 0, ""};
  toml::table root;  // the files read so far, for folders_anyway
  try {
    for (const ConfigText& f : files) {
      // A parse error reports this name, so it must be set before the parse. A Fault comes later,
      // from the merged tree, and replaces it with the file of its node.
      err.file = f.file;
      merge_into(root, toml::parse(f.text, f.file));
    }
    AgentConfig cfg;
    read_tree(root, cfg);
    record_origins(root, "", cfg.origins);
    out = std::move(cfg);
    return true;
  } catch (const toml::parse_error& e) {
    err.line = static_cast<int>(e.source().begin.line);
    err.reason = plain_toml_error(e.description());
  } catch (const Fault& f) {
    err.file = f.at.file;
    err.line = f.at.line;
    err.reason = f.reason;
  }
  // After a syntax error root holds the files before the failing one; after a Fault it holds them
  // all. The lenient read skips folders it cannot read, so no Fault leaves here, and the call
  // still returns false.
  if (const toml::table* t = root["folders"].as_table(); t && folders_anyway) read_folders(*t, *folders_anyway, true);
  return false;
}

bool read_config_text(std::string_view text, const std::string& file_name, AgentConfig& out,
                      ConfigError& err) {
  return read_config_texts({ConfigText{file_name, std::string(text)}}, out, err);
}

bool read_config_file(const std::string& path, AgentConfig& out, ConfigError& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = ConfigError{path, 0, std::string("cannot open: ") + std::strerror(errno)};
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    err = ConfigError{path, 0, "read error"};
    return false;
  }
  return read_config_text(ss.str(), path, out, err);
}

}  // namespace corvane
