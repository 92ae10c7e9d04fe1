// Loads the plug-in library and resolves its five exports. What is loaded is a private,
// sealed copy (a memfd) of the file as it was read and checked: a change to the file on disk,
// in place or by rename, cannot touch the code that runs.
#pragma once

#include <string>

namespace corvane {

struct Plugin {
  using InitFn = int (*)(char16_t*, char16_t*, int);
  using VoidFn = int (*)();
  using SetConfigFn = int (*)(int, int, int, int, int);
  using UninstallFn = int (*)(int);

  void* handle = nullptr;
  int image_fd = -1;  // the sealed copy that runs, kept to compare the file on disk with
  InitFn init = nullptr;
  VoidFn init2 = nullptr;
  VoidFn heartbeat = nullptr;
  SetConfigFn set_config = nullptr;
  UninstallFn uninstall = nullptr;
};

// The host's name buffers hold at least this many UTF-16 units.
inline constexpr int kNameUnits = 260;

// false with a message naming the file and the fault: not an ELF shared library of this
// machine, cut short (a segment past the end of the file), not loadable, an export missing.
// The library stays loaded for the life of the process (its threads never end).
bool load_plugin(const std::string& path, Plugin& out, std::string& why);
// The same from a descriptor already opened and checked (see trust.h): the library that is
// loaded is the file that was checked, whatever happens to its path meanwhile.
bool load_plugin_fd(int fd, const std::string& shown_path, Plugin& out, std::string& why);

// The checks of a plug-in file's bytes (an ELF shared library of this machine whose header
// tables and loadable segments lie within the file); false with the reason.
bool check_plugin_image(const unsigned char* data, std::size_t size, std::string& why);

// True when the file open on fd differs from the copy that runs.
bool plugin_file_differs(const Plugin& running, int fd);

}  // namespace corvane
