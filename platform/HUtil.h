// Smaller helpers of the utility library: language texts, time, files, URL encoding,
// the agent's identifier.
#pragma once

#include "HString.h"

class HLanMgr {
 public:
  static HLanMgr& ins();
  // The agent's language text with this number; empty when the table lacks it.
  HString get(int id);
};

class HTimeHelper {
 public:
  // Local time as "YYYY-MM-DD hh:mm:ss".
  static HString get_now();
};

class HFile {
 public:
  // Reads a whole file (UTF-8) into content; 0 on success, content empty otherwise.
  // The contracts' '\' separators are accepted; the flag is accepted and ignored.
  static int GetFileContent(const HString& path, HString& content, bool text);
  static int delete_file(const HString& path);
  // The contracts' relative or '\' names as a local path ('\' becomes '/').
  static std::string local_path(const HString& path);
};

class HURLEncode {
 public:
  // UTF-8 percent-encoding of everything but unreserved characters (A-Z a-z 0-9 - _ . ~).
  static HString str_to_url(const HString& text);
};

class HAppUUID {
 public:
  static HAppUUID& ins();
  // The agent's identifier, made once and kept by the runtime.
  HString get();
};
