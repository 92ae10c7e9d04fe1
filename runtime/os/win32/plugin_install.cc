// Linked into the plug-in DLL only: when the agent loads it, the Windows Os is installed
// before anything of the plug-in is built, unless the host program installed its own.
#include "runtime/os/os.h"
#include "runtime/os/win32/os_win32.h"

namespace {

struct InstallOs {
  InstallOs() {
    if (pal::os_installed()) return;
    // Lives for the process, like every other process-wide object of the plug-in.
    pal::install_os(pal::make_win32_os(pal::Win32OsConfig{}).release());
  }
};

// Ahead of the plug-in's own static objects, whose construction may use the Os.
__attribute__((init_priority(101))) InstallOs g_install_os;

}  // namespace
