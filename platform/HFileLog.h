// HFileLog: the shared logger (ins()) and private loggers such as the NetOut log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "HString.h"

class HFileLog {
 public:
  // One argument of the formatting form of log: %s takes a text, %d an int, %p a pointer.
  using FormatArg = std::variant<HString, long long, const void*>;

  HFileLog();
  ~HFileLog();
  HFileLog(const HFileLog&) = delete;
  HFileLog& operator=(const HFileLog&) = delete;

  // The process-wide shared logger, writing "<log folder>/Quillfern.log".
  static HFileLog& ins();

  // The head of a line: "[<level>][<module>:<line>] ".
  HString get(int level, const char* module, int line) const;

  // Writes one whole line (a newline is added); safe from any thread.
  void log(const HString& line);

  // The formatting form: head from level, module and line, then fmt with its values.
  template <class... A>
  void log(int level, const char* module, int line, const char* fmt, const A&... args) {
    std::vector<FormatArg> v;
    v.reserve(sizeof...(A));
    (v.push_back(to_arg(args)), ...);
    log_formatted(level, module, line, fmt, v);
  }
  void log_formatted(int level, const char* module, int line, const char* fmt,
                     const std::vector<FormatArg>& args);

  // Private loggers: the folder and the file's base name ("<folder>/<name>.log").
  // The contracts' '\' separators are accepted. Returns 0.
  int set_path(const HString& folder, const HString& name);
  // Rotation limit in bytes: a line that would pass it first moves the file to "<name>.log.1".
  int set_max_file_len(std::uint64_t bytes);
  // Longest line in characters; longer lines are cut.
  int set_max_line_len(int chars);

  // Formats without writing; exposed for the logger's own tests.
  static HString format(const char* fmt, const std::vector<FormatArg>& args);

 private:
  static FormatArg to_arg(const HString& s) { return s; }
  static FormatArg to_arg(const HChar* s) { return s ? HString(HString::string_type(s)) : HString(); }
#ifdef _WIN32
  // u"" literals are text too where the native unit is wchar_t.
  static FormatArg to_arg(const char16_t* s) { return s ? HString(s) : HString(); }
#endif
  template <class T>
  static FormatArg to_arg(T* p) { return static_cast<const void*>(p); }
  static FormatArg to_arg(int v) { return static_cast<long long>(v); }
  static FormatArg to_arg(unsigned v) { return static_cast<long long>(v); }
  static FormatArg to_arg(long v) { return static_cast<long long>(v); }
  static FormatArg to_arg(unsigned long v) { return static_cast<long long>(v); }
  static FormatArg to_arg(long long v) { return v; }
  static FormatArg to_arg(std::nullptr_t) { return static_cast<const void*>(nullptr); }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
