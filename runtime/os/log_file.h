// A log file that is appended to and rotated: past its limit it becomes "<path>.1" (replacing
// an older one) and a fresh file takes its place, so that it never holds much more than
// twice its limit. Written by the runtime's logger (before and after an Os is installed),
// the agent's own log and its alarm log; the owner holds the lock.
#pragma once

#include <cstdint>
#include <string>

namespace pal::fs {

class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens path for appending, made with mode when missing; max_bytes 0 is no limit. False
  // (errno set) when it cannot be opened; a file open before stays open then.
  bool open(const std::string& path, int mode, std::uint64_t max_bytes);
  void set_limit(std::uint64_t max_bytes) { m_max = max_bytes; }
  bool is_open() const { return m_fd >= 0; }
  void close();

  // Appends text whole, rotating first when it would pass the limit (a file never rotates
  // empty). False when the write failed. A file that cannot be renamed goes on growing, and
  // when the fresh one cannot be made the renamed one goes on, rather than losing lines,
  // each until a later line's rotation can be done.
  bool append(const std::string& text);

 private:
  void rotate();

  std::string m_path;
  int m_mode = 0600;
  int m_fd = -1;
  std::uint64_t m_size = 0;
  std::uint64_t m_max = 0;
};

}  // namespace pal::fs
