// Linked into the plug-in DLL only. When the agent loads it, the machine's Os is installed
// before anything of the plug-in is built, unless the host program installed its own; and
// a host program that installed no Host gets one that has no policies and takes nothing,
// so that no entry point aborts for want of one.
#include "runtime/os/host.h"
#include "runtime/os/os.h"
#include "runtime/os/win32/os_win32.h"

namespace {

class NoAgentHost final : public pal::Host {
 public:
  int policies(std::vector<pal::PolicyEntry>& out) override {
    out.clear();
    return 0;
  }
  std::string alarm_msg(const std::string&) override { return {}; }
  std::string language_text(int) override { return {}; }
  void pop_alarm_message(const std::string&, const std::string&, const std::string&) override {}
  void pmm_set_repop(const std::string&) override {}
  void pmm_cancel_repop(const std::string&) override {}
  void pmm_set_cannot_close(const std::string&) override {}
  void pmm_set_can_close(const std::string&) override {}
  void pop_msg(const std::string&, const std::string&) override {}
  // Refused: nobody can drop the traffic, and no core keeps the reports (they stay queued).
  int network_control(int, int, const std::string&) override { return -1; }
  int report_to_core(const std::string&, const std::string&,
                     const std::vector<UnauthorizedAccessReport_Local>&, int,
                     int& status) override {
    status = -1;
    return 0;
  }
  std::string user_name() override { return {}; }
  std::string agent_server() override { return {}; }
  std::string agent_title() override { return {}; }
};

struct InstallSeam {
  InstallSeam() {
    // Both live for the process, like every other process-wide object of the plug-in.
    if (!pal::os_installed()) pal::install_os(pal::make_win32_os(pal::Win32OsConfig{}).release());
    if (!pal::host_installed()) pal::install_host(new NoAgentHost);
  }
};

// Ahead of the plug-in's own static objects, whose construction may use the seam.
__attribute__((init_priority(101))) InstallSeam g_install_seam;

}  // namespace
