#include "runtime/agenthost/alarms/sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/agenthost/alarms/alarm_line.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/os/log_file.h"

namespace corvane {

AlarmCenter::Sink terminal_sink() {
  // In the journal an alarm is a warning and a notice a notice, so that "-p warning" finds them.
  const bool journal = is_journal_stream(STDOUT_FILENO);
  return [journal](const AlarmRecord& r) {
    std::string l = (journal ? (r.notice ? "<5>" : "<4>") : "") + encode_alarm_line(r) + "\n";
    std::fputs(l.c_str(), stdout);
    std::fflush(stdout);
  };
}

namespace {
// The alarm log with one older file beside it: it never grows past twice its limit.
class AlarmLogFile {
 public:
  AlarmLogFile(std::string path, std::int64_t max_bytes) : m_path(std::move(path)), m_max(max_bytes) {}
  bool open() { return m_file.open(m_path, 0600, static_cast<std::uint64_t>(m_max)); }
  void write(const std::string& l) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_file.append(l);
  }

 private:
  const std::string m_path;
  const std::int64_t m_max;
  std::mutex m_mu;
  pal::fs::LogFile m_file;
};
}  // namespace

bool add_alarm_log_sink(AlarmCenter& center, const std::string& path, std::int64_t max_bytes) {
  auto file = std::make_shared<AlarmLogFile>(path, max_bytes > 0 ? max_bytes : kAlarmLogMaxBytes);
  if (!file->open()) return false;
  center.add_sink([file](const AlarmRecord& r) { file->write(encode_alarm_line(r) + "\n"); });
  return true;
}

std::shared_ptr<DesktopNotifier> add_desktop_sink(AlarmCenter& center, SessionLister sessions,
                                                  const std::string& helper,
                                                  std::function<void(const std::string&)> log,
                                                  const std::string& runner) {
  // Lives as long as the process: the plug-in's threads pop alarms until it ends.
  auto notifier = std::make_shared<DesktopNotifier>(std::move(sessions), helper, std::move(log), runner);
  center.add_sink([notifier](const AlarmRecord& r) { notifier->post(r); });
  center.add_withdraw_sink([notifier](const std::string& kind) { notifier->withdraw(kind); });
  return notifier;
}

bool add_desktop_sink_if_possible(AlarmCenter& center, std::function<void(const std::string&)> log) {
  // Without logind there are no sessions to find.
  if (::access("/run/systemd/seats", F_OK) != 0) return false;
  std::string helper = find_desk_helper();
  if (helper.empty()) {
    if (log) log("desktop notifications are off: corvane-desk-notify is not installed");
    return false;
  }
  // Where the service manager runs, each helper is a transient unit of its user's slice.
  add_desktop_sink(center, logind_sessions(), helper, std::move(log), find_service_runner());
  return true;
}

}  // namespace corvane
