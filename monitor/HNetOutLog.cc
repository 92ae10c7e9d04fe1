// The monitor's own log "NetOut", and the writer of messages that go to both logs.
#include <mutex>

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HEnvironment.h"
#include "platform/HUtil.h"

namespace {
HFileLog* g_net_out_log = nullptr;
std::once_flag g_net_out_once;

HFileLog* net_out_log() {
  // Several threads may write their first line at the same moment; the log is made once.
  std::call_once(g_net_out_once, [] {
    auto* log = new HFileLog();  // lives for the process
    log->set_max_file_len(0x100000);
    log->set_path(HEnvironment::GetMyExeFullFilePath(false) + HString("\\log"), HString("NetOut"));
    log->set_max_line_len(2048);
    g_net_out_log = log;
  });
  return g_net_out_log;
}
}  // namespace

HString& log_net_out(HString& msg) {
  HString line = HTimeHelper::get_now().get_include_str(HString("["), HString("]"));
  line << msg;
  net_out_log()->log(line);
  return msg;
}

void log_both(int line, const HString& msg) {
  HString text = msg;
  HFileLog::ins().log(HFileLog::ins().get(2, "HSuperNetoutMgr", line) << log_net_out(text));
}
