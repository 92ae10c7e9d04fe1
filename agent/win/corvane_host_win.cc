// corvane-host-win: the Windows host program. It loads vtpl050Palisade.dll by name, finds
// the five entry points by their plain names and drives them as the agent does: init with
// two name buffers, set-config, init2, heartbeats, and on request uninstall.
//
//   corvane_host_win.exe --policy TEXT [--pid ID] [--heartbeats N] [--interval-ms MS]
//                        [--uninstall] [--log-dir DIR] [--loopback-only] [--bare]
//
// --bare installs neither Os nor Host: the DLL brings its own, as under a loader that
// provides none.
// Alarms and notices are printed; the host has no core and no IP-data block of its own,
// so it refuses both (the plug-in keeps its incidents queued and says the block failed).
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HDataCenter.h"
#include "runtime/os/host.h"
#include "runtime/os/os_wrapper.h"
#include "runtime/os/win32/os_win32.h"

namespace {

using InitFn = int(__stdcall*)(wchar_t*, wchar_t*, int);
using VoidFn = int(__stdcall*)();
using SetConfigFn = int(__stdcall*)(int, int, int, int, int);
using UninstallFn = int(__stdcall*)(int);

struct Options {
  std::string policy;
  std::string pid = "P-1";
  int heartbeats = 1;
  unsigned interval_ms = 0;
  bool uninstall = false;
  bool loopback_only = false;
  bool bare = false;
  std::string log_dir;
};

std::mutex g_out;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class ConsoleHost final : public pal::Host {
 public:
  explicit ConsoleHost(const Options& o) : opt_(o) {}

  int policies(std::vector<pal::PolicyEntry>& out) override {
    out.clear();
    if (opt_.policy.empty()) return 0;
    pal::PolicyEntry e;
    e.pid = opt_.pid;
    e.functions = {0x8000};
    e.types = {3};
    e.settings[0x8000] = opt_.policy;
    out.push_back(e);
    return 0;
  }
  std::string alarm_msg(const std::string&) override { return {}; }
  std::string language_text(int) override { return {}; }
  void pop_alarm_message(const std::string& message, const std::string& title,
                         const std::string& kind) override {
    say("alarm [" + kind + "] " + title + ": " + message);
  }
  void pmm_set_repop(const std::string&) override {}
  void pmm_cancel_repop(const std::string&) override {}
  void pmm_set_cannot_close(const std::string&) override {}
  void pmm_set_can_close(const std::string&) override {}
  void pop_msg(const std::string& message, const std::string& kind) override {
    say("notice [" + kind + "] " + message);
  }
  int network_control(int value, int mode, const std::string&) override {
    say("network control " + std::to_string(value) + " " + std::to_string(mode) +
        " refused: this host cannot drop IP traffic");
    return -1;
  }
  int report_to_core(const std::string& plug_name, const std::string& cata_name,
                     const std::vector<UnauthorizedAccessReport_Local>& report, int,
                     int& status) override {
    say("report " + plug_name + "/" + cata_name + " of " + std::to_string(report.size()) +
        " refused: no core");
    status = 1;
    return 0;
  }
  std::string user_name() override { return {}; }
  std::string agent_server() override { return {}; }
  std::string agent_title() override { return "corvane-host-win"; }

 private:
  Options opt_;
};

// Keeps the probes on this machine: echo and ARP requests go to loopback addresses only.
// For runs on a machine whose network must not be probed (the tests under Wine).
class LoopbackOnlyOs final : public pal::OsWrapper {
 public:
  explicit LoopbackOnlyOs(std::unique_ptr<pal::Os> real) : OsWrapper(std::move(real)) {}
  std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                         std::uint32_t& len) override {
    if ((ntohl(dest) >> 24) != 127) {
      len = 0;
      return ERROR_NOT_SUPPORTED;
    }
    return target().send_arp(dest, src, mac, len);
  }
  int ping(const std::string& host) override {
    if (host.rfind("127.", 0) != 0) return -1;
    return target().ping(host);
  }
};

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: corvane_host_win.exe --policy TEXT [--pid ID] [--heartbeats N]\n"
               "         [--interval-ms MS] [--uninstall] [--log-dir DIR] [--loopback-only]\n"
               "         [--bare]\n");
  return 2;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--policy" && has_value) {
      o.policy = argv[++i];
    } else if (a == "--pid" && has_value) {
      o.pid = argv[++i];
    } else if (a == "--heartbeats" && has_value) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 0 || n > 100000) return false;
      o.heartbeats = static_cast<int>(n);
    } else if (a == "--interval-ms" && has_value) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || n > 3600000) return false;
      o.interval_ms = static_cast<unsigned>(n);
    } else if (a == "--log-dir" && has_value) {
      o.log_dir = argv[++i];
    } else if (a == "--uninstall") {
      o.uninstall = true;
    } else if (a == "--loopback-only") {
      o.loopback_only = true;
    } else if (a == "--bare") {
      o.bare = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, opt)) return usage();
  if (opt.bare && (opt.loopback_only || !opt.log_dir.empty() || !opt.policy.empty()))
    return usage();

  // The seam first: the plug-in uses both from its first call on.
  pal::Win32OsConfig cfg;
  cfg.log_dir = opt.log_dir;
  std::unique_ptr<pal::Os> os = pal::make_win32_os(cfg);
  if (opt.loopback_only) os = std::make_unique<LoopbackOnlyOs>(std::move(os));
  // Both live for the process, as the plug-in's threads do.
  if (!opt.bare) {
    pal::install_os(os.release());
    pal::install_host(new ConsoleHost(opt));
  }

  HMODULE dll = LoadLibraryW(L"vtpl050Palisade.dll");
  if (!dll) {
    std::fprintf(stderr, "corvane-host-win: cannot load vtpl050Palisade.dll (error %lu)\n",
                 GetLastError());
    return 1;
  }
  auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(dll, "vtplInit")));
  auto init2 = reinterpret_cast<VoidFn>(reinterpret_cast<void*>(GetProcAddress(dll, "vtplInit2")));
  auto heartbeat =
      reinterpret_cast<VoidFn>(reinterpret_cast<void*>(GetProcAddress(dll, "vtplHeartbeat")));
  auto set_config =
      reinterpret_cast<SetConfigFn>(reinterpret_cast<void*>(GetProcAddress(dll, "vtplSetConfig")));
  auto uninstall =
      reinterpret_cast<UninstallFn>(reinterpret_cast<void*>(GetProcAddress(dll, "vtplUninstall")));
  if (!init || !init2 || !heartbeat || !set_config || !uninstall) {
    std::fprintf(stderr, "corvane-host-win: vtpl050Palisade.dll lacks an entry point\n");
    return 1;
  }

  int failed = 0;
  wchar_t name1[260] = {}, name2[260] = {};
  int rc = init(name1, name2, 0);
  failed |= rc;
  say("init " + std::to_string(rc) + " name " + narrow(name1) + " / " + narrow(name2));
  rc = set_config(0, 0, 0, 0, 0);
  failed |= rc;
  say("set-config " + std::to_string(rc));
  rc = init2();
  failed |= rc;
  say("init2 " + std::to_string(rc));
  for (int i = 0; i < opt.heartbeats; ++i) {
    if (i > 0 && opt.interval_ms) Sleep(opt.interval_ms);
    rc = heartbeat();
    failed |= rc;
    say("heartbeat " + std::to_string(rc));
  }
  if (opt.uninstall) {
    rc = uninstall(0);
    failed |= rc;
    say("uninstall " + std::to_string(rc));
  }
  // The plug-in's threads never end and the library is never unloaded under them.
  std::fflush(stdout);
  return failed ? 1 : 0;
}
