// HProcess: running a program with a Windows-style command line.
#pragma once

#include <string>
#include <vector>

#include "HString.h"

class HProcess {
 public:
  struct HProcessParam {
    HString mstr_cmd_line;       // the command line, program first
    int mi_no_wait = 0;          // 0: NewProcess returns when the child has ended
    int mi_show_window = 0;      // 0: no window (kept for compatibility)
    HString mstr_work_dir;       // the folder the program is taken from and runs in
    // Results of the run.
    int mi_error = 0;            // non-zero when the program could not be started, or was
                                 // killed at its deadline (ETIMEDOUT)
    unsigned int mi_exit_code = 0;
    int mi_pid = 0;
    // One line describing the run; with detail, the folder, error and exit code too.
    HString log_str(bool detail) const;
  };

  // Runs the program; returns 0 when it ran, the error value otherwise.
  static int NewProcess(HProcessParam& param);
};

namespace HCmdLine {
// Splits a command line by the Windows rules (double quotes group, 2n backslashes
// before a quote give n backslashes and a quote delimiter, 2n+1 give n and a literal
// quote, "" inside a quoted run gives a literal quote).
std::vector<std::string> split(const std::string& cmd_line);
// Quotes one argument so that split() gives it back unchanged.
std::string quote(const std::string& arg);
}  // namespace HCmdLine
