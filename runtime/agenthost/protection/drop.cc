#include "runtime/agenthost/protection/drop.h"

#include <nftables/libnftables.h>
#include <sys/capability.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/os/os.h"

namespace corvane {

namespace {

std::mutex g_nft_mu;  // one nft transaction at a time in the process

// What this process made of the drop's tables in one network namespace: while they stand as
// made, a drop and a release only switch the gate's element.
struct Made {
  bool inet = false;
  bool bridge = false;
  std::uint32_t probe_mark = 0;
};

// The nft context is kept from one command to the next: freeing one closes its netlink
// socket, which waits out the kernel's grace period (20-40 ms) after the drop is long in
// force, and that wait fell on the probe thread. A socket acts in the network namespace it
// was made in, so a thread that has moved to another one gets a context of its own there.
struct NftContext {
  nft_ctx* ctx = nullptr;
  dev_t ns_dev = 0;
  ino_t ns_ino = 0;
  Made made;
};
NftContext g_nft;

// The context for the calling thread's network namespace; null when none can be made.
nft_ctx* context_locked(std::string* err) {
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) {
    if (err) *err = std::string("the network namespace cannot be told: ") + std::strerror(errno);
    return nullptr;
  }
  if (g_nft.ctx && (g_nft.ns_dev != ns.st_dev || g_nft.ns_ino != ns.st_ino)) {
    nft_ctx_free(g_nft.ctx);
    g_nft.ctx = nullptr;
  }
  if (!g_nft.ctx) {
    g_nft.made = Made{};
    g_nft.ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!g_nft.ctx) {
      if (err) *err = "nft_ctx_new failed";
      return nullptr;
    }
    nft_ctx_buffer_output(g_nft.ctx);
    nft_ctx_buffer_error(g_nft.ctx);
    g_nft.ns_dev = ns.st_dev;
    g_nft.ns_ino = ns.st_ino;
  }
  return g_nft.ctx;
}

// The start's dry run in a context of its own, freed after it: a context keeps its cache of
// the tables it met, four 128 KiB hash tables a table (1.2 MiB for the drop's two), which
// the kept one would hold from the start on, a machine that never blocks included. Nothing
// of this waits on the probe thread.
int run_nft_once(const std::string& cmds, std::string* err) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) {
    if (err) *err = "nft_ctx_new failed";
    return -1;
  }
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  nft_ctx_set_dry_run(ctx, true);
  const int rc = nft_run_cmd_from_buffer(ctx, cmds.c_str());
  const char* e = nft_ctx_get_error_buffer(ctx);
  if (rc != 0 && err) *err = nft_error_line(e ? e : "");
  nft_ctx_free(ctx);
  return rc == 0 ? 0 : -1;
}

// Runs an nft command buffer with g_nft_mu held; the output (for list commands) goes to
// out, nft's whole error text to raw. dry_run: the kernel checks the batch and commits nothing.
int run_locked(const std::string& cmds, std::string* out, std::string* err, bool dry_run = false,
               std::string* raw = nullptr) {
  if (dry_run) return run_nft_once(cmds, err);
  nft_ctx* ctx = context_locked(err);
  if (!ctx) return -1;
  const int rc = nft_run_cmd_from_buffer(ctx, cmds.c_str());
  // Each read takes the buffer and empties it for the next command.
  const char* o = nft_ctx_get_output_buffer(ctx);
  const char* e = nft_ctx_get_error_buffer(ctx);
  if (out) *out = o ? o : "";
  if (raw) *raw = e ? e : "";
  if (rc != 0 && err) *err = nft_error_line(e ? e : "");
  return rc == 0 ? 0 : -1;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// "meta mark & 0" is 0 for every packet, so a drop holds exactly while element 0 lives.
std::string gate_set(unsigned seconds) {
  std::string elements;
  if (seconds != 0) elements = " elements = { 0x0 timeout " + std::to_string(seconds) + "s };";
  return "  set gate { type mark; flags timeout;" + elements + " }\n";
}

// The machine's own traffic and what it routes. The base chains only ask the gate and jump:
// what the drop spares is looked at only while it holds. The chains sit after conntrack
// (-200) so that ct state and ct mark are there to read and set. The probes' replies come
// back on their own connection; a stranger's packet cannot carry a ct mark, which only our
// output rule sets. Declaring the table first makes its delete valid when none exists.
std::string inet_part(unsigned seconds, std::uint32_t probe_mark) {
  const std::string t = kBlockTable;
  std::string out_exempt, in_exempt;
  if (probe_mark != 0) {
    const std::string m = hex(probe_mark);
    out_exempt = " meta mark " + m + " ct mark set meta mark accept;";
    in_exempt = " ct state established,related ct mark " + m + " accept;";
  }
  return "table inet " + t + "\n" +
         "delete table inet " + t + "\n" +
         "table inet " + t + " {\n" + gate_set(seconds) +
         "  chain held_input { iifname \"lo\" accept;" + in_exempt + " drop; }\n"
         "  chain held_output { oifname \"lo\" accept;" + out_exempt + " drop; }\n"
         "  chain input { type filter hook input priority -150; policy accept;"
         " meta mark & 0x0 @gate jump held_input; }\n"
         "  chain output { type filter hook output priority -150; policy accept;"
         " meta mark & 0x0 @gate jump held_output; }\n"
         "  chain forward { type filter hook forward priority -150; policy accept;"
         " meta mark & 0x0 @gate drop; }\n"
         "}\n";
}

// Frames a bridge passes between its ports (virtual machines bridged to the network) never
// reach the inet hooks: the bridge table drops their IP too.
std::string bridge_part(unsigned seconds) {
  const std::string t = kBlockTable;
  return "table bridge " + t + "\n" +
         "delete table bridge " + t + "\n" +
         "table bridge " + t + " {\n" + gate_set(seconds) +
         "  chain forward { type filter hook forward priority -150; policy accept;"
         " meta protocol { ip, ip6 } meta mark & 0x0 @gate drop; }\n"
         "}\n";
}

std::string gate_flush(const char* family) {
  return std::string("flush set ") + family + " " + kBlockTable + " gate\n";
}

// Without CAP_NET_ADMIN every batch is refused, and libnftables says so on stderr besides:
// the refusal is told here instead, once, in words.
bool refused_without_net_admin(std::string* err) {
  if (capability_in_effect(CAP_NET_ADMIN) != 0) return false;  // -1: nft answers for itself
  if (err) *err = kNoNetAdmin;
  return true;
}

// The tables made anew (taking the place of any left over), the gate open for seconds (0:
// closed). A kernel without the bridge family still gets the drop of everything else.
int make_locked(unsigned seconds, std::uint32_t probe_mark, bool dry_run, std::string* err) {
  Made made{true, true, probe_mark};
  if (run_locked(inet_part(seconds, probe_mark) + bridge_part(seconds), nullptr, err, dry_run) != 0) {
    made.bridge = false;
    if (run_locked(inet_part(seconds, probe_mark), nullptr, err, dry_run) != 0) return -1;
  }
  if (!dry_run) g_nft.made = made;
  return 0;
}

// Whether nft's error says the table (or its set) is not there.
bool missing(const std::string& raw) { return raw.find("No such file or directory") != std::string::npos; }

}  // namespace

int capability_in_effect(int cap, std::string* why) {
  cap_t caps = cap_get_proc();
  if (!caps) {
    if (why) *why = std::string("cap_get_proc: ") + std::strerror(errno);
    return -1;
  }
  cap_flag_value_t v = CAP_CLEAR;
  const int rc = cap_get_flag(caps, static_cast<cap_value_t>(cap), CAP_EFFECTIVE, &v);
  if (rc != 0 && why) *why = std::string("cap_get_flag: ") + std::strerror(errno);
  cap_free(caps);
  return rc != 0 ? -1 : v == CAP_SET ? 1 : 0;
}

// nft's error text is the message, then the command it refused and a line of carets under
// it, each ending in a new line; the first line says it all.
std::string nft_error_line(const std::string& text) {
  std::string l = text.substr(0, text.find('\n'));
  if (l.rfind("Error: ", 0) == 0) l.erase(0, 7);
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
  return l.empty() ? "nft failed" : l;
}

std::string block_ruleset(unsigned seconds, std::uint32_t probe_mark) {
  if (seconds == 0) seconds = 1;
  return inet_part(seconds, probe_mark) + bridge_part(seconds);  // one batch: all or nothing
}

std::string gate_batch(unsigned seconds, bool bridge) {
  std::string out;
  for (const char* family : {"inet", "bridge"}) {
    if (std::string(family) == "bridge" && !bridge) continue;
    out += gate_flush(family);
    if (seconds != 0)
      out += std::string("add element ") + family + " " + kBlockTable + " gate { 0x0 timeout " +
             std::to_string(seconds) + "s }\n";
  }
  return out;
}

long long nft_duration_seconds(const std::string& text) {
  static const std::pair<const char*, long long> units[] = {{"ms", 0}, {"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}};
  long long total = 0;
  bool any = false, part = false;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t q = p;
    while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
    if (q == p || q - p > 9) return -1;
    const long long n = std::stoll(text.substr(p, q - p));
    bool known = false;
    for (const auto& [u, scale] : units) {
      const std::size_t len = std::strlen(u);
      if (text.compare(q, len, u) != 0) continue;
      if (scale == 0) part = part || n > 0;  // a part of a second counts as a whole one
      total += n * scale;
      p = q + len;
      known = true;
      break;
    }
    if (!known) return -1;
    any = true;
  }
  return any ? total + (part ? 1 : 0) : -1;
}

namespace {
// The drop, or with dry_run only whether the kernel would take it: the same batches either
// way, so that the start's check judges the drop the agent makes.
int apply_block(unsigned seconds, std::uint32_t probe_mark, bool dry_run, std::string* err) {
  if (refused_without_net_admin(err)) return -1;
  if (seconds == 0) seconds = 1;
  std::lock_guard<std::mutex> lk(g_nft_mu);
  if (dry_run) return make_locked(seconds, probe_mark, true, err);
  if (!context_locked(err)) return -1;
  const Made m = g_nft.made;
  // The tables this process made stand: one small batch, no hook or conntrack change in
  // the kernel's commit. Gone (a firewall reload's flush, unblock) or made otherwise: anew.
  if (m.inet && m.probe_mark == probe_mark && run_locked(gate_batch(seconds, m.bridge), nullptr, nullptr) == 0)
    return 0;
  return make_locked(seconds, probe_mark, false, err);
}

BlockState state_locked() {
  BlockState st;
  std::string out;
  if (run_locked(std::string("list table inet ") + kBlockTable, &out, nullptr) != 0) return st;
  st.table = true;
  auto p = out.find("expires ");
  if (p != std::string::npos) {
    st.active = true;
    auto e = out.find_first_of(" ,}\n", p + 8);
    st.expires = out.substr(p + 8, e == std::string::npos ? std::string::npos : e - (p + 8));
  }
  return st;
}

int remove_locked(std::string* err) {
  const std::string t = kBlockTable;
  // Two batches: a kernel without the bridge family must not keep the inet drop.
  const int rc = run_locked("table inet " + t + "\ndelete table inet " + t + "\n", nullptr, err);
  run_locked("table bridge " + t + "\ndelete table bridge " + t + "\n", nullptr, nullptr);
  if (rc == 0) g_nft.made = Made{};
  return rc;
}
}  // namespace

int nft_block(unsigned seconds, std::uint32_t probe_mark, std::string* err) {
  return apply_block(seconds, probe_mark, false, err);
}

int nft_dry_run(unsigned seconds, std::uint32_t probe_mark, std::string* err) {
  return apply_block(seconds, probe_mark, true, err);
}

int nft_prepare(std::uint32_t probe_mark, std::string* err) {
  if (refused_without_net_admin(err)) return -1;
  std::lock_guard<std::mutex> lk(g_nft_mu);
  // A drop left in force by an agent that died stays in force for the time it had left;
  // one whose time cannot be read is left as it stands (the first drop makes the tables anew).
  const BlockState st = state_locked();
  const long long left = st.active ? nft_duration_seconds(st.expires) : 0;
  if (st.active && left <= 0) return 0;
  return make_locked(static_cast<unsigned>(std::min<long long>(left, 0xffffffffLL)), probe_mark, false, err);
}

int nft_release(std::string* err) {
  if (refused_without_net_admin(err)) return -1;
  std::lock_guard<std::mutex> lk(g_nft_mu);
  if (!context_locked(err)) return -1;
  const Made m = g_nft.made;
  if (m.inet && run_locked(gate_batch(0, m.bridge), nullptr, nullptr) == 0) return 0;
  // Each family on its own: a table that is not there holds no drop.
  std::string raw;
  int rc = 0;
  for (const char* family : {"inet", "bridge"}) {
    std::string why;
    if (run_locked(gate_flush(family), nullptr, &why, false, &raw) == 0 || missing(raw)) continue;
    if (rc == 0 && err) *err = why;
    rc = -1;
  }
  return rc;
}

int nft_remove(std::string* err) {
  if (refused_without_net_admin(err)) return -1;
  std::lock_guard<std::mutex> lk(g_nft_mu);
  return remove_locked(err);
}

int nft_remove_idle() {
  if (capability_in_effect(CAP_NET_ADMIN) != 1) return 0;
  std::lock_guard<std::mutex> lk(g_nft_mu);
  const BlockState st = state_locked();
  if (!st.table || st.active) return 0;
  return remove_locked(nullptr) == 0 ? 1 : -1;
}

int restore_links(std::string* err, std::string* output) {
  pal::ProcessResult r = pal::os().run_process("Torvane enable class=net", pal::os().exe_dir(),
                                            pal::kDefaultRunTimeoutMs);
  if (output) *output = r.error == 0 ? r.output : "";
  if (r.error != 0) {
    if (err) *err = "Torvane cannot be run: " + std::string(std::strerror(r.error));
    return -1;
  }
  if (r.exit_code != 0) {
    // Its own last word says why (its lines are in the agent's log too).
    std::string why = r.output;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    why = why.substr(why.rfind('\n') == std::string::npos ? 0 : why.rfind('\n') + 1);
    if (err) *err = "Torvane enable exited with " + std::to_string(r.exit_code) + (why.empty() ? "" : " (" + why + ")");
    return -1;
  }
  return 0;
}

BlockState nft_state() {
  std::lock_guard<std::mutex> lk(g_nft_mu);
  return state_locked();
}

}  // namespace corvane
