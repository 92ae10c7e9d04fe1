#include "runtime/agenthost/protection/checkin_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/agenthost/protection/unblock.h"
#include "runtime/agenthost/service/identity.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/os/portable_fs.h"

namespace corvane {

namespace {

constexpr std::size_t kMaxNoteBytes = 16384;

// /proc/self/cmdline, the arguments joined by blanks, one quoted where it holds a blank.
std::string own_command() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  for (std::size_t p = 0; p < all.size();) {
    std::size_t e = all.find('\0', p);
    if (e == std::string::npos) e = all.size();
    std::string arg = one_line(all.substr(p, e - p));
    if (arg.empty() || arg.find(' ') != std::string::npos) arg = "'" + arg + "'";
    out += (out.empty() ? "" : " ") + arg;
    p = e + 1;
  }
  return out;
}

// The audit login uid survives sudo and su: the person who logged in.
std::string login_user() {
  std::ifstream in("/proc/self/loginuid");
  long long uid = -1;
  if (!(in >> uid) || uid < 0 || uid >= 4294967295LL) return "";
  return user_of_uid(static_cast<unsigned>(uid));
}

}  // namespace

std::string checkin_note_path(const std::string& data_dir) { return data_dir + "/checkin-note.json"; }

CheckinNote this_process_checkin(std::int64_t now_ms) {
  CheckinNote n;
  n.uid = static_cast<unsigned>(::getuid());
  n.user = user_of_uid(n.uid);
  n.login = login_user();
  if (const char* s = std::getenv("SUDO_USER")) n.sudo_user = one_line(s);
  n.command = own_command();
  n.at_ms = now_ms;
  return n;
}

bool write_checkin_note(const std::string& data_dir, const CheckinNote& note, std::string* why) {
  const nlohmann::json j = {{"uid", note.uid},         {"user", note.user},       {"login", note.login},
                            {"sudo_user", note.sudo_user}, {"command", note.command}, {"at_ms", note.at_ms}};
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const pal::fs::Replaced r = pal::fs::atomic_replace(checkin_note_path(data_dir), {{text.data(), text.size()}}, ".tmp");
  if (!r && why) *why = r.file + ": " + std::strerror(r.error);
  return static_cast<bool>(r);
}

void drop_checkin_note(const std::string& data_dir) { ::unlink(checkin_note_path(data_dir).c_str()); }

pal::RegStatus remove_marker_noting_who(pal::Os& os, const std::string& data_dir, std::string* note_err) {
  write_checkin_note(data_dir, this_process_checkin(os.now_ms()), note_err);
  const pal::RegStatus st = os.reg_delete(kAgentKey, kMarkerName);
  if (st != pal::RegStatus::found) drop_checkin_note(data_dir);
  return st;
}

std::optional<CheckinNote> take_checkin_note(const std::string& data_dir, std::int64_t now_ms) {
  const std::string path = checkin_note_path(data_dir);
  // Only what a program of our own user wrote, and no one else could have changed, says who.
  const pal::fs::OwnedFile f = pal::fs::read_owned_file(path, ::geteuid(), kMaxNoteBytes);
  if (f.outcome == pal::fs::OwnedFile::absent || f.outcome == pal::fs::OwnedFile::cannot_open) return std::nullopt;
  ::unlink(path.c_str());  // one note for one removal
  const nlohmann::json j = nlohmann::json::parse(f.text, nullptr, false);
  if (!f || !j.is_object()) return std::nullopt;
  CheckinNote n;
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? one_line(j[k].get<std::string>()) : ""; };
  if (!j.contains("at_ms") || !j["at_ms"].is_number_integer() || !j.contains("uid") || !j["uid"].is_number_unsigned())
    return std::nullopt;
  n.at_ms = j["at_ms"].get<std::int64_t>();
  n.uid = j["uid"].get<unsigned>();
  n.user = str("user");
  n.login = str("login");
  n.sudo_user = str("sudo_user");
  n.command = str("command");
  // A clock set back a little after the note still counts it as this removal's.
  if (now_ms - n.at_ms > kCheckinNoteFreshMs || n.at_ms - now_ms > kCheckinNoteFreshMs) return std::nullopt;
  return n;
}

std::string checkin_message(const std::optional<CheckinNote>& note) {
  if (!note) return "the marker was removed by another program (no note from corvane-agent checkin, unblock or "
                    "corvane-reg); the adapter block ends";
  std::string who = "uid " + std::to_string(note->uid) + (note->user.empty() ? "" : " (" + note->user + ")");
  if (!note->login.empty() && note->login != note->user) who += ", logged in as " + note->login;
  if (!note->sudo_user.empty()) who += ", through sudo by " + note->sudo_user;
  return "an administrator checked in: " + who + ", with \"" + note->command + "\"; the adapter-block marker is gone";
}

std::vector<std::pair<std::string, std::string>> checkin_fields(const std::optional<CheckinNote>& note) {
  if (!note) return {{"checkin_by", "another program"}};
  return {{"checkin_by", "check-in"},
          {"checkin_uid", std::to_string(note->uid)},
          {"checkin_user", note->user},
          {"checkin_login", note->login},
          {"checkin_sudo_user", note->sudo_user},
          {"checkin_command", note->command}};
}

}  // namespace corvane
