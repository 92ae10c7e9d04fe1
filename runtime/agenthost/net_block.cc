#include "runtime/agenthost/net_block.h"

#include <nftables/libnftables.h>
#include <sys/capability.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/os/os.h"

namespace corvane {

namespace {

std::mutex g_nft_mu;  // one nft transaction at a time in the process

// The nft context is kept from one command to the next: freeing one closes its netlink
// socket, which waits out the kernel's grace period (20-40 ms) after the drop is long in
// force, and that wait fell on the probe thread. A socket acts in the network namespace it
// was made in, so a thread that has moved to another one gets a context of its own there.
struct NftContext {
  nft_ctx* ctx = nullptr;
  dev_t ns_dev = 0;
  ino_t ns_ino = 0;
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

// Runs an nft command buffer; the output (for list commands) goes to out. dry_run: the
// kernel checks the batch and commits nothing.
int run_nft(const std::string& cmds, std::string* out, std::string* err, bool dry_run = false) {
  std::lock_guard<std::mutex> lk(g_nft_mu);
  if (dry_run) return run_nft_once(cmds, err);
  nft_ctx* ctx = context_locked(err);
  if (!ctx) return -1;
  const int rc = nft_run_cmd_from_buffer(ctx, cmds.c_str());
  // Each read takes the buffer and empties it for the next command.
  const char* o = nft_ctx_get_output_buffer(ctx);
  const char* e = nft_ctx_get_error_buffer(ctx);
  if (out) *out = o ? o : "";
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
  return "  set gate { type mark; flags timeout; elements = { 0x0 timeout " + std::to_string(seconds) + "s }; }\n";
}

// The machine's own traffic and what it routes. The chains sit after conntrack (-200) so
// that ct state and ct mark are there to read and set. The probes' replies come back on
// their own connection; a stranger's packet cannot carry a ct mark, which only our output
// rule sets. Declaring the table first makes its delete valid when none exists.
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
         "  chain input { type filter hook input priority -150; policy accept;"
         " iifname \"lo\" accept;" + in_exempt + " meta mark & 0x0 @gate drop; }\n"
         "  chain output { type filter hook output priority -150; policy accept;"
         " oifname \"lo\" accept;" + out_exempt + " meta mark & 0x0 @gate drop; }\n"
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

// Without CAP_NET_ADMIN every batch is refused, and libnftables says so on stderr besides:
// the refusal is told here instead, once, in words.
bool refused_without_net_admin(std::string* err) {
  if (capability_in_effect(CAP_NET_ADMIN) != 0) return false;  // -1: nft answers for itself
  if (err) *err = kNoNetAdmin;
  return true;
}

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

namespace {
// The drop, or with dry_run only whether the kernel would take it: the same batches either
// way, so that the start's check judges the drop the agent applies.
int apply_block(unsigned seconds, std::uint32_t probe_mark, bool dry_run, std::string* err) {
  if (refused_without_net_admin(err)) return -1;
  if (run_nft(block_ruleset(seconds, probe_mark), nullptr, err, dry_run) == 0) return 0;
  // A kernel without the bridge family still gets the drop of everything else.
  return run_nft(inet_part(seconds == 0 ? 1 : seconds, probe_mark), nullptr, err, dry_run);
}
}  // namespace

int nft_block(unsigned seconds, std::uint32_t probe_mark, std::string* err) {
  return apply_block(seconds, probe_mark, false, err);
}

int nft_dry_run(unsigned seconds, std::uint32_t probe_mark, std::string* err) {
  return apply_block(seconds, probe_mark, true, err);
}

int nft_release(std::string* err) {
  if (refused_without_net_admin(err)) return -1;
  const std::string t = kBlockTable;
  // Two batches: a kernel without the bridge family must not keep the inet drop.
  const int rc = run_nft("table inet " + t + "\ndelete table inet " + t + "\n", nullptr, err);
  run_nft("table bridge " + t + "\ndelete table bridge " + t + "\n", nullptr, nullptr);
  return rc;
}

int restore_links(std::string* err, std::string* output) {
  pal::ProcessResult r = pal::os().run_process("Torvane enable class=net", pal::os().exe_dir());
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
  BlockState st;
  std::string out;
  if (run_nft(std::string("list table inet ") + kBlockTable, &out, nullptr) != 0) return st;
  st.table = true;
  auto p = out.find("expires ");
  if (p != std::string::npos) {
    st.active = true;
    auto e = out.find_first_of(" ,}\n", p + 8);
    st.expires = out.substr(p + 8, e == std::string::npos ? std::string::npos : e - (p + 8));
  }
  return st;
}

}  // namespace corvane
