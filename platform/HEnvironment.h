// HEnvironment: sleeping, the agent's folders and the host name.
#pragma once

#include "HString.h"

class HEnvironment {
 public:
  // Sleeps the calling thread (on the installed clock).
  static void Sleep(unsigned int ms);
  // The host executable's folder, without a trailing separator; the flag is ignored.
  static HString GetMyExeFullFilePath(bool with_file_name);
  // The folder that stands for the Windows folder.
  static HString GetWindowsDir(bool with_trailing_sep);
  // The machine's full host name (with its domain when it has one).
  static HString get_host_name_full();
};
