#include "platform/HProcess.h"

#include <cerrno>

#include "runtime/os/cmd_line.h"
#include "runtime/os/os.h"

namespace {

constexpr int kErrorFileNotFound = 2;

}  // namespace

HString HProcess::HProcessParam::log_str(bool detail) const {
  HString s(u"cmd [");
  s << mstr_cmd_line << HString(u"]");
  if (detail) {
    s << HString(u" dir [") << mstr_work_dir << HString(u"] error ") << HString(mi_error, 10)
      << HString(u" exit ") << HString(mi_exit_code);
  }
  return s;
}

int HProcess::NewProcess(HProcessParam& param) {
  param.mi_exit_code = 0;
  param.mi_pid = 0;
  if (param.mstr_cmd_line.get_trim_both().empty()) {
    param.mi_error = kErrorFileNotFound;
    return param.mi_error;
  }
  pal::ProcessResult r =
      pal::os().run_process(param.mstr_cmd_line.get_str(), param.mstr_work_dir.get_str(),
                            pal::kDefaultRunTimeoutMs);
  if (r.status == pal::RunStatus::exited) {
    param.mi_error = 0;
    param.mi_exit_code = r.exit_code;
  } else {
    // A run that did not start or was killed at its deadline is never a finished run.
    param.mi_error = r.error != 0 ? r.error
                     : r.status == pal::RunStatus::timed_out ? ETIMEDOUT
                                                             : kErrorFileNotFound;
  }
  param.mi_pid = r.pid;
  return param.mi_error;
}

namespace HCmdLine {

// The one splitter is the seam's: the backends start the programs by it.
std::vector<std::string> split(const std::string& cmd_line) { return pal::cmd_line::split(cmd_line); }

std::string quote(const std::string& arg) { return pal::cmd_line::quote(arg); }

}  // namespace HCmdLine
