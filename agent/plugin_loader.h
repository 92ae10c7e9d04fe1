// Loads the plug-in library by path and resolves its five exports.
#pragma once

#include <string>

namespace corvane {

struct Plugin {
  using InitFn = int (*)(char16_t*, char16_t*, int);
  using VoidFn = int (*)();
  using SetConfigFn = int (*)(int, int, int, int, int);
  using UninstallFn = int (*)(int);

  void* handle = nullptr;
  InitFn init = nullptr;
  VoidFn init2 = nullptr;
  VoidFn heartbeat = nullptr;
  SetConfigFn set_config = nullptr;
  UninstallFn uninstall = nullptr;
};

// The host's name buffers hold at least this many UTF-16 units.
inline constexpr int kNameUnits = 260;

// false with a message naming the file and the fault: not loadable, or an export missing.
// The library stays loaded for the life of the process (its threads never end).
bool load_plugin(const std::string& path, Plugin& out, std::string& why);
// The same from a descriptor already opened and checked (see trust.h): the library that is
// loaded is the file that was checked, whatever happens to its path meanwhile.
bool load_plugin_fd(int fd, const std::string& shown_path, Plugin& out, std::string& why);

}  // namespace corvane
