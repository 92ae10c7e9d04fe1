// What bringing the links back did, told per link, address and route, and checked against
// what the kernel lists afterwards: the device tool's word alone is not taken, since a
// route it found "already there" may be another one in its place, and one it put back may
// be gone again.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct RestoredEntry {
  std::string what;   // "link va", "address 198.18.77.1/24 dev va", "route default via 198.18.77.2 dev va"
  bool back = false;  // up, or listed by the kernel now
  std::string why;    // when not back
  bool left_down = false;  // a link that was down before the block, and stays so
};

// The device tool's lines of an enable, each checked now: a link it enabled is up; an
// address or a route it put back, or found there, is listed by the kernel; one it could not
// put back is not back, with the tool's reason.
std::vector<RestoredEntry> checked_restore(const std::string& tool_output);

// The addresses and routes of the device tool's record (its show verb), through the
// installed Os, and the links it recorded as down before the block (left_down, by name);
// both empty when there is no record. false when the tool could not tell (why).
bool recorded_entries(std::vector<std::string>& out, std::vector<std::string>& left_down, std::string& why);

// Each of whats as the kernel has it now: back when it is listed. ok false (and why) when the
// kernel could not be asked; every entry is then not back.
std::vector<RestoredEntry> entries_back(const std::vector<std::string>& whats, bool& ok, std::string& why);

// "route default via 198.18.77.2 dev va: back"; "...: not back (Network is unreachable)".
std::string restored_line(const RestoredEntry& e);

}  // namespace corvane
