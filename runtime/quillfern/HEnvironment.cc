// Sleeping, folders and the host name, all from the installed Os.
#include "HEnvironment.h"

#include "runtime/os/os.h"

void HEnvironment::Sleep(unsigned int ms) { pal::os().sleep_ms(ms); }

HString HEnvironment::GetMyExeFullFilePath(bool with_file_name) {
  (void)with_file_name;
  return HString(pal::os().exe_dir());
}

HString HEnvironment::GetWindowsDir(bool with_trailing_sep) {
  std::string dir = pal::os().windows_dir();
  if (with_trailing_sep) dir += '/';
  return HString(dir);
}

HString HEnvironment::get_host_name_full() { return HString(pal::os().host_name()); }
