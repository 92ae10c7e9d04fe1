#include "runtime/agenthost/alarm_sinks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/agenthost/agent_log.h"

extern char** environ;

namespace corvane {

std::string alarm_line(const AlarmRecord& r) {
  std::string l = local_time_text(r.at_ms) + (r.notice ? " NOTICE" : " ALARM") + " kind=" +
                  one_line(r.kind);
  if (r.repop) l += " repop";
  if (r.cannot_close) l += " cannot-close";
  if (!r.notice) l += " title=\"" + one_line(r.title) + "\"";
  l += " message=\"" + one_line(r.message) + "\"";
  return l;
}

AlarmCenter::Sink terminal_sink() {
  return [](const AlarmRecord& r) {
    std::string l = alarm_line(r) + "\n";
    std::fputs(l.c_str(), stdout);
    std::fflush(stdout);
  };
}

bool add_alarm_log_sink(AlarmCenter& center, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto file = std::shared_ptr<std::FILE>(::fdopen(fd, "a"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!file) {
    ::close(fd);
    return false;
  }
  center.add_sink([file](const AlarmRecord& r) {
    std::string l = alarm_line(r) + "\n";
    std::fputs(l.c_str(), file.get());
    std::fflush(file.get());
  });
  return true;
}

void add_desktop_sink_if_possible(AlarmCenter& center) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return;
  std::string tool;
  for (const char* p : {"/usr/bin/notify-send", "/usr/local/bin/notify-send"})
    if (::access(p, X_OK) == 0) {
      tool = p;
      break;
    }
  if (tool.empty()) return;
  center.add_sink([tool](const AlarmRecord& r) {
    // An argument vector, never a shell: alarm texts come from the policy.
    std::vector<std::string> args = {tool, "-u", r.cannot_close ? "critical" : "normal", "--",
                                     r.notice ? std::string("Notice") : r.title, r.message};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  });
}

}  // namespace corvane
