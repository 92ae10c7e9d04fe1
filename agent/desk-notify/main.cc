// corvane-desk-notify: shows one alarm to the user it runs as. The agent starts it with that
// user's credentials for each of the user's sessions. It sends the notification on the
// user's bus; when there is no bus or no notification server there, it writes the text to
// the session's terminal. Prints "notified ID" or "tty" and exits 0, or exits 1 when
// nothing took the alarm. With --close it closes the notification ID that it showed before
// (the alarm was withdrawn): prints "closed ID" and exits 0, or exits 1 when the server
// refused or was not there.
//   corvane-desk-notify [--bus=ADDR] [--tty=PATH] [--replaces=ID] [--urgency=0|1|2]
//                       [--expire=MS] [--resident] --summary=TEXT --body=TEXT
//   corvane-desk-notify --bus=ADDR --close=ID
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/agenthost/service/log.h"

namespace {

constexpr std::uint64_t kCallTimeoutUs = 3'000'000;

struct Opts {
  std::string bus, tty, summary, body;
  std::uint32_t replaces = 0;
  std::uint32_t close = 0;  // the notification to close; 0 shows one
  int urgency = 1;
  int expire = -1;
  bool resident = false;
};

bool parse(int argc, char** argv, Opts& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&a](const char* key, std::string& out) {
      std::string k = std::string(key) + "=";
      if (a.rfind(k, 0) != 0) return false;
      out = a.substr(k.size());
      return true;
    };
    std::string v;
    if (val("--bus", o.bus) || val("--tty", o.tty) || val("--summary", o.summary) || val("--body", o.body)) continue;
    if (val("--replaces", v)) o.replaces = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (val("--close", v)) {
      o.close = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
      if (o.close == 0) return false;
    } else if (val("--urgency", v)) o.urgency = std::atoi(v.c_str());
    else if (val("--expire", v)) o.expire = std::atoi(v.c_str());
    else if (a == "--resident") o.resident = true;
    else return false;
  }
  return o.urgency >= 0 && o.urgency <= 2;
}

// The user's bus, connected, or null.
sd_bus* open_bus(const Opts& o) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, o.bus.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) return bus;
  sd_bus_flush_close_unref(bus);
  return nullptr;
}

int new_call(sd_bus* bus, sd_bus_message** m, const char* method) {
  return sd_bus_message_new_method_call(bus, m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", method);
}

// The notification's id, or 0 when the bus or its notification server is not there.
std::uint32_t notify(const Opts& o) {
  sd_bus* bus = open_bus(o);
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::uint32_t id = 0;
  std::uint8_t urgency = static_cast<std::uint8_t>(o.urgency);
  int r = bus ? new_call(bus, &m, "Notify") : -1;
  if (r >= 0) r = sd_bus_message_append(m, "susss", "Corvane agent", o.replaces, "dialog-warning",
                                        o.summary.c_str(), o.body.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "urgency", "y", urgency);
  if (r >= 0 && o.resident) r = sd_bus_message_append(m, "{sv}", "resident", "b", 1);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(o.expire));
  if (r >= 0) r = sd_bus_call(bus, m, 0, &err, &reply);
  if (r >= 0 && sd_bus_message_read(reply, "u", &id) < 0) id = 0;
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return id;
}

// Whether the server took the close of o.close.
bool close_notification(const Opts& o) {
  sd_bus* bus = open_bus(o);
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = bus ? new_call(bus, &m, "CloseNotification") : -1;
  if (r >= 0) r = sd_bus_message_append(m, "u", o.close);
  if (r >= 0) r = sd_bus_call(bus, m, 0, &err, &reply);
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

// Like wall: the session's own terminal, opened without becoming its controller.
bool write_tty(const Opts& o) {
  int fd = ::open(o.tty.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Control characters are replaced: a policy's text cannot drive the terminal.
  std::string text = "\r\n\a*** " + corvane::one_line(o.summary) + " ***\r\n" + corvane::one_line(o.body) + "\r\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Opts o;
  if (!parse(argc, argv, o)) {
    std::fputs("usage: corvane-desk-notify [--bus=ADDR] [--tty=PATH] [--replaces=ID] [--urgency=0|1|2] "
               "[--expire=MS] [--resident] --summary=TEXT --body=TEXT\n"
               "       corvane-desk-notify --bus=ADDR --close=ID\n",
               stderr);
    return 2;
  }
  if (o.close) {
    if (o.bus.empty() || !close_notification(o)) return 1;
    std::printf("closed %u\n", o.close);
    return 0;
  }
  if (!o.bus.empty()) {
    if (std::uint32_t id = notify(o)) {
      std::printf("notified %u\n", id);
      return 0;
    }
  }
  if (!o.tty.empty() && write_tty(o)) {
    std::puts("tty");
    return 0;
  }
  return 1;
}
