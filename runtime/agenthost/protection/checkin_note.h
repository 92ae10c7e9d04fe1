// Who checked in. The programs that end an adapter block by removing the marker (corvane-agent
// checkin and unblock, corvane-reg delete) leave a short root-only note in the data folder just before;
// the running agent takes it when it sees the marker gone. A marker gone with no fresh note
// was removed by something else, and the record says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/os/os.h"

namespace corvane {

struct CheckinNote {
  unsigned uid = 0;          // the real uid of the program that removed the marker
  std::string user;          // its login name
  std::string login;         // the user of the login session it ran in (audit login uid)
  std::string sudo_user;     // SUDO_USER, as sudo set it
  std::string command;       // its command line
  std::int64_t at_ms = 0;
};

// A note that old is not this removal's.
inline constexpr std::int64_t kCheckinNoteFreshMs = 2 * 60 * 1000;

std::string checkin_note_path(const std::string& data_dir);
// The note of this process, at now_ms.
CheckinNote this_process_checkin(std::int64_t now_ms);
bool write_checkin_note(const std::string& data_dir, const CheckinNote& note, std::string* why);
// Removes the note this process wrote (the marker was not removed after all).
void drop_checkin_note(const std::string& data_dir);
// Removes the adapter-block marker with the note left first, so that the running agent
// records who did it; the note goes again unless the marker was there and is removed. Returns
// how the removal went; note_err says why no note could be left (the removal goes on).
pal::RegStatus remove_marker_noting_who(pal::Os& os, const std::string& data_dir, std::string* note_err = nullptr);
// Reads and removes the note; nullopt when there is none, it is stale, or it is not a
// regular file of this process's user that only that user may write.
std::optional<CheckinNote> take_checkin_note(const std::string& data_dir, std::int64_t now_ms);

// The check-in event's message and fields, with the note or without one.
std::string checkin_message(const std::optional<CheckinNote>& note);
std::vector<std::pair<std::string, std::string>> checkin_fields(const std::optional<CheckinNote>& note);

}  // namespace corvane
