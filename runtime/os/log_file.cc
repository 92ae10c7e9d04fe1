#include "runtime/os/log_file.h"

#include <cerrno>

#include "runtime/os/portable_fs.h"

namespace pal::fs {

namespace {

int open_append(const std::string& path, int mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

bool LogFile::open(const std::string& path, int mode, std::uint64_t max_bytes) {
  const int fd = open_append(path, mode);
  if (fd < 0) return false;
  close();
  m_fd = fd;
  m_path = path;
  m_mode = mode;
  m_max = max_bytes;
  m_size = size_of(fd);
  return true;
}

void LogFile::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_size = 0;
}

void LogFile::rotate() {
#ifdef _WIN32
  // An open file cannot be renamed there: closed first, and opened again whether it moved
  // or not (a file that cannot be made loses the lines until one can).
  ::close(m_fd);
  m_fd = -1;
  replace(m_path, m_path + ".1");
  m_fd = open_append(m_path, m_mode);
  m_size = m_fd >= 0 ? size_of(m_fd) : 0;
#else
  // No file at the path: the one written to was renamed by an earlier rotation whose fresh
  // file could not be made, and only that fresh file is still owed.
  if (replace(m_path, m_path + ".1") != 0 && errno != ENOENT) return;
  const int fd = open_append(m_path, m_mode);
  if (fd < 0) return;  // the renamed file goes on
  ::close(m_fd);
  m_fd = fd;
  m_size = size_of(fd);
#endif
}

bool LogFile::append(const std::string& text) {
  if (m_fd < 0) return false;
  if (m_max > 0 && m_size > 0 && m_size + text.size() > m_max) rotate();
  if (m_fd < 0) return false;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left) {
    const auto n = ::write(m_fd, p, static_cast<unsigned>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  m_size += text.size();
  return true;
}

}  // namespace pal::fs
