// Failures on demand in front of an Os: each call that can fail asks the faults first and
// answers with its failure when one hits, without reaching the Os behind.
#include "runtime/sim/fault_os.h"

#include <cerrno>
#include <cstring>

#include "runtime/sim/sim_world.h"

namespace pal::sim {

namespace {

// The calls that have a failure, with the code each gives unless the fault names one.
struct FailingCall {
  const char* name;
  int usual_error;
};
constexpr FailingCall kCalls[] = {
    {"adapters", EIO},       {"link_mac", 0},         {"arp_table", EIO},
    {"send_arp", 31},        {"ping", kPingNotSent},  {"ip_in_receives", 31},
    {"connections", EIO},    {"each_connection", EIO}, {"host_name", 0},
    {"replace_file", EIO},   {"read_file", EIO},      {"remove_file", EIO},
    {"list_folder", EIO},    {"run_process", ENOENT}, {"reg_get", 0},
    {"reg_set", 0},          {"reg_delete", 0},       {"reg_list", 0},
};

// "reg_*" names every call that begins so; any other name itself.
bool name_matches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == name;
}

int usual_error(const std::string& name) {
  for (const FailingCall& c : kCalls)
    if (name == c.name) return c.usual_error;
  return 0;
}

// Network byte order to dotted text, byte by byte, alike on every platform.
std::string dotted(std::uint32_t net_order) {
  const auto* b = reinterpret_cast<const unsigned char*>(&net_order);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

int FaultOs::add(Fault f) {
  bool known = false;
  for (const FailingCall& c : kCalls) known = known || name_matches(f.call, c.name);
  if (!known) {
    report_failure("FaultOs: no call named \"" + f.call + "\" can fail");
    return -1;
  }
  if (f.times == 0) return -1;  // a fault for no call at all
  std::lock_guard<std::mutex> lk(m_mu);
  const int id = m_next_id++;
  m_faults.push_back(Entry{id, std::move(f)});
  return id;
}

int FaultOs::fail(const std::string& call, int error) {
  return add({.call = call, .error = error});
}

int FaultOs::fail_next(const std::string& call, int times, int error) {
  return add({.call = call, .times = times, .error = error});
}

int FaultOs::fail_after(const std::string& call, int good, int error) {
  return add({.call = call, .after = good, .error = error});
}

void FaultOs::clear(int id) {
  std::lock_guard<std::mutex> lk(m_mu);
  std::erase_if(m_faults, [id](const Entry& e) { return e.id == id; });
}

void FaultOs::clear_call(const std::string& call) {
  std::lock_guard<std::mutex> lk(m_mu);
  std::erase_if(m_faults, [&call](const Entry& e) { return name_matches(call, e.fault.call); });
}

void FaultOs::clear_all() {
  std::lock_guard<std::mutex> lk(m_mu);
  m_faults.clear();
  m_failed.clear();
}

int FaultOs::failures(const std::string& call) const {
  std::lock_guard<std::mutex> lk(m_mu);
  int n = 0;
  for (const std::string& name : m_failed) n += call.empty() || name_matches(call, name);
  return n;
}

std::function<bool(const OsCall&)> FaultOs::registry_at(const std::string& key,
                                                        const std::string& name) {
  return [key, name](const OsCall& c) {
    if (c.args.empty() || c.args[0] != key) return false;
    return name.empty() || (c.args.size() > 1 && c.args[1] == name);
  };
}

std::function<bool(const OsCall&)> FaultOs::arg_is(std::size_t i, const std::string& value) {
  return [i, value](const OsCall& c) { return i < c.args.size() && c.args[i] == value; };
}

void FaultOs::set_observer(Observer fn) {
  std::lock_guard<std::mutex> lk(m_mu);
  m_observer = std::move(fn);
}

bool FaultOs::hits(const OsCall& call, Fault* hit) {
  Observer observer;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    auto it = m_faults.begin();
    for (; it != m_faults.end(); ++it) {
      Fault& f = it->fault;
      if (!name_matches(f.call, call.name) || (f.when && !f.when(call))) continue;
      if (f.after > 0) {
        --f.after;
        continue;
      }
      break;
    }
    if (it == m_faults.end()) return false;
    *hit = it->fault;
    if (hit->error == 0) hit->error = usual_error(call.name);
    if (hit->last_error == 0) hit->last_error = static_cast<std::uint32_t>(hit->error);
    if (it->fault.times > 0 && --it->fault.times == 0) m_faults.erase(it);
    m_failed.push_back(call.name);
    observer = m_observer;
  }
  if (observer) observer(call, *hit);
  return true;
}

int FaultOs::adapters(std::vector<Adapter>& out) { return listing("adapters", out, &Os::adapters); }

std::string FaultOs::link_mac() {
  Fault f;
  if (hits({"link_mac", {}}, &f)) return {};
  return OsWrapper::link_mac();
}

int FaultOs::arp_table(std::vector<ArpEntry>& out) {
  return listing("arp_table", out, &Os::arp_table);
}

std::uint32_t FaultOs::send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                                std::uint32_t& len) {
  Fault f;
  if (hits({"send_arp", {dotted(dest), dotted(src)}}, &f)) {
    len = 0;
    return static_cast<std::uint32_t>(f.error);
  }
  return OsWrapper::send_arp(dest, src, mac, len);
}

int FaultOs::ping(const std::string& host) {
  Fault f;
  if (hits({"ping", {host}}, &f)) return f.error;
  return OsWrapper::ping(host);
}

std::uint32_t FaultOs::ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) {
  Fault f;
  if (hits({"ip_in_receives", {}}, &f)) {
    last_error = f.last_error;
    return static_cast<std::uint32_t>(f.error);
  }
  return OsWrapper::ip_in_receives(value, last_error);
}

int FaultOs::connections(std::vector<SocketEntry>& out) {
  return listing("connections", out, &Os::connections);
}

int FaultOs::each_connection(const std::function<void(const SocketEntry&)>& fn) {
  Fault f;
  if (hits({"each_connection", {}}, &f)) return f.error;
  return OsWrapper::each_connection(fn);
}

std::string FaultOs::host_name() {
  Fault f;
  if (hits({"host_name", {}}, &f)) return {};
  return OsWrapper::host_name();
}

int FaultOs::replace_file(const std::string& path, const std::vector<FilePiece>& pieces,
                          std::string* why) {
  Fault f;
  if (hits({"replace_file", {path}}, &f)) {
    if (why) *why = "cannot write " + path + ": " + std::strerror(f.error);
    return kReplaceCannotWrite;
  }
  return OsWrapper::replace_file(path, pieces, why);
}

int FaultOs::read_file(const std::string& path, std::size_t max_bytes, std::string& out) {
  Fault f;
  if (hits({"read_file", {path}}, &f)) {
    out.clear();
    return f.error;
  }
  return OsWrapper::read_file(path, max_bytes, out);
}

int FaultOs::remove_file(const std::string& path) {
  Fault f;
  if (hits({"remove_file", {path}}, &f)) return f.error;
  return OsWrapper::remove_file(path);
}

int FaultOs::list_folder(const std::string& folder, std::vector<FolderEntry>& out) {
  Fault f;
  if (hits({"list_folder", {folder}}, &f)) {
    out.clear();
    return f.error;
  }
  return OsWrapper::list_folder(folder, out);
}

ProcessResult FaultOs::run_process(const std::string& cmd_line, const std::string& workdir,
                                   std::uint32_t timeout_ms) {
  Fault f;
  if (hits({"run_process", {cmd_line, workdir, std::to_string(timeout_ms)}}, &f)) {
    ProcessResult r;
    r.status = RunStatus::failed_to_start;
    r.error = f.error;
    return r;
  }
  return OsWrapper::run_process(cmd_line, workdir, timeout_ms);
}

RegStatus FaultOs::reg_get(const std::string& key, const std::string& name, std::string& value) {
  Fault f;
  if (hits({"reg_get", {key, name}}, &f)) return RegStatus::error;
  return OsWrapper::reg_get(key, name, value);
}

bool FaultOs::reg_set(const std::string& key, const std::string& name, const std::string& value) {
  Fault f;
  if (hits({"reg_set", {key, name, value}}, &f)) return false;
  return OsWrapper::reg_set(key, name, value);
}

RegStatus FaultOs::reg_delete(const std::string& key, const std::string& name) {
  Fault f;
  if (hits({"reg_delete", {key, name}}, &f)) return RegStatus::error;
  return OsWrapper::reg_delete(key, name);
}

RegStatus FaultOs::reg_list(const std::string& key, std::vector<std::string>& names) {
  Fault f;
  if (hits({"reg_list", {key}}, &f)) {
    names.clear();
    return RegStatus::error;
  }
  return OsWrapper::reg_list(key, names);
}

}  // namespace pal::sim
