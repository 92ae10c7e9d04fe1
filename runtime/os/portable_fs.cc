/*
 * Carries the runtime's file work down to system calls and brings failures back as errno values or
 * small result structs. Both ways of writing a file run through replace_steps, which fills a
 * temporary file beside the target, syncs and closes it, renames it with replace and then syncs
 * the folder. The helpers pass their reason for failing through errno, so it must be saved before
 * a later call can overwrite it. The readers judge the opened descriptor, not the path, and return
 * the whole content or none of it.
 */
#include "runtime/os/portable_fs.h"

#ifndef _WIN32
#include <sys/uio.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <random>
#endif

namespace pal::fs {

std::string folder_of(const std::string& path) {
#ifdef _WIN32
  const auto slash = path.find_last_of("/\\");
#else
  const auto slash = path.rfind('/');
#endif
  // The result is opened or created as a folder, so it must not be empty: "/a/b" gives "/a", "/a"
  // gives "/" and "b" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

#ifdef _WIN32
namespace {
std::wstring wide(const std::string& utf8) {
  // MultiByteToWideChar treats a length of zero as an error, so an empty string is answered here.
  if (utf8.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted, so out gets
  // exactly the converted characters.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}
}  // namespace

int replace(const std::string& from, const std::string& to) {
  // Write-through: the rename is on disk when the call returns.
  if (MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  // Callers report errno, as after rename.
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_DISK_FULL:
      errno = ENOSPC;
      break;
    // Any other code becomes EIO, so a failed rename leaves a non-zero errno for replace_steps to
    // report.
    default:
      errno = EIO;
  }
  return -1;
}

std::string make_temp_dir(const std::string& prefix) {
  wchar_t base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // When the buffer is too small the call returns the size it needs, so a value above MAX_PATH
  // means base holds no path.
  if (n == 0 || n > MAX_PATH) return {};
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    // GetTempPathW ends its path with a backslash, so the name is appended directly.
    std::wstring dir = std::wstring(base, n) + wide(prefix + suffix);
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      const int len = WideCharToMultiByte(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()),
                                          nullptr, 0, nullptr, nullptr);
      std::string out(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
      if (len > 0)
        WideCharToMultiByte(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()), out.data(), len,
                            nullptr, nullptr);
      return out;
    }
    // Only a name already taken is worth another random suffix; a different error would come back
    // on each attempt.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

int set_env(const char* name, const char* value) { return ::_putenv_s(name, value); }
#else
int replace(const std::string& from, const std::string& to) {
  // On POSIX the new name is not yet on disk when rename returns, which is why replace_steps syncs
  // the folder afterwards.
  return std::rename(from.c_str(), to.c_str());
}

std::string make_temp_dir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so tmpl holds the real name on success.
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

int set_env(const char* name, const char* value) { return ::setenv(name, value, 1); }
#endif

namespace {

// Writes every piece, with as few calls as the kernel allows.
bool write_all(int fd, const std::vector<FilePiece>& pieces) {
  std::vector<iovec> v;
  v.reserve(pieces.size());
  // Empty pieces are dropped, so a null pointer with size 0 does not reach writev and each entry
  // left has at least one byte to write.
  for (const FilePiece& p : pieces)
    if (p.size > 0) v.push_back({const_cast<void*>(p.data), p.size});
  iovec* at = v.data();
  int count = static_cast<int>(v.size());
  while (count > 0) {
    ssize_t w = ::writev(fd, at, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto done = static_cast<std::size_t>(w);
    // Skips what a short write finished. With pieces of 10 and 20 bytes and 15 written, the first
    // entry is passed, done falls to 5, and the second resumes at its byte 5 with 15 left.
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<std::uint8_t*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

// True when the folder's entries are on disk. Windows cannot open a folder: there the
// rename's write-through stands for it.
bool fsync_folder(const std::string& folder) {
#ifdef _WIN32
  (void)folder;
  return true;
#else
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  // close may change errno, and replace_steps reads it after this returns, so the value from fsync
  // is put back.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
#endif
}

Replaced failed(int code, int err, const std::string& file, bool folder = false) {
  Replaced r;
  r.code = code;
  r.error = err;
  r.file = file;
  r.folder = folder;
  return r;
}

Replaced replace_steps(const std::string& path, const std::vector<FilePiece>& pieces,
                       const std::string& temp_suffix) {
  std::string tmp = path;
  int fd = -1;
  if (temp_suffix.empty()) {
    tmp.append(".tmpXXXXXX");
    // The X's are replaced inside tmp, so the rename and unlink below use the name that was really
    // created.
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  } else {
    tmp.append(temp_suffix);
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name has reappeared since the unlink, instead of writing
    // into a file that someone else made.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return failed(kReplaceCannotCreate, errno, tmp);
  int err = 0;
  bool ok = true;
  // The sync has to come before the rename: otherwise a crash could leave path naming a file whose
  // content had not reached the disk.
  if (!(write_all(fd, pieces) && ::fsync(fd) == 0)) {
    ok = false;
    err = errno;
  }
  // close runs even after a failed write, to release the descriptor, and can itself report a late
  // write error. Testing ok keeps the first error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && replace(tmp, path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return failed(kReplaceCannotWrite, err, path);
  }
  const std::string folder = folder_of(path);
  // The rename has already happened, so there is no temporary file to remove and the old content
  // cannot be brought back; the caller only learns that the folder was not synced.
  if (!fsync_folder(folder)) return failed(kReplaceCannotWrite, errno, folder, true);
  return {};
}

int told(const Replaced& r, std::string* why) {
  if (!r && why) *why = r.why();
  return r.code;
}

}  // namespace

int read_file(const std::string& path, std::size_t max_bytes, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  // The size is checked here to refuse a large file before reading, and again in the loop because
  // the file may grow. Exactly max_bytes is accepted.
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    err = EFBIG;
  char buf[65536];
  while (err == 0) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      err = EFBIG;  // grew while read
    else
      out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) out.clear();
  return err;
}

#ifndef _WIN32
OwnedFile read_owned_file(const std::string& path, unsigned owner, std::size_t max_bytes) {
  OwnedFile f;
  // A link as the last part of the path fails the open and is reported as cannot_open. A fifo
  // opens at once and is then refused by the file type check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an ordinary answer, so it carries no error value.
    f.outcome = errno == ENOENT ? OwnedFile::absent : OwnedFile::cannot_open;
    f.error = errno == ENOENT ? 0 : errno;
    return f;
  }
  struct stat st {};
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (::fstat(fd, &st) != 0) {
    f.outcome = OwnedFile::cannot_read;
    f.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    f.fault = "not a regular file";
  } else if (st.st_uid != owner) {
    f.fault = (owner == 0 ? std::string("not root's") : "not uid " + std::to_string(owner) + "'s") +
              " (uid " + std::to_string(st.st_uid) + ")";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    f.fault = "others may write it";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    f.fault = too_large;
  } else {
    // Provisional: a failed read or a file that grows past the limit changes the outcome below.
    f.outcome = OwnedFile::read;
    char buf[65536];
    for (;;) {
      const auto n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        f.outcome = OwnedFile::cannot_read;
        f.error = errno;
      }
      if (n <= 0) break;
      if (f.text.size() + static_cast<std::size_t>(n) > max_bytes) {
        f.fault = too_large;  // grew while read
        break;
      }
      f.text.append(buf, static_cast<std::size_t>(n));
    }
  }
  // A fault may come from the checks or from the read loop; either way it overrides the outcome,
  // and partly read text is dropped.
  if (!f.fault.empty()) f.outcome = OwnedFile::untrusted;
  if (f.outcome != OwnedFile::read) f.text.clear();
  ::close(fd);
  return f;
}
#endif

int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int list_folder(const std::string& folder, std::vector<FolderEntry>& out) {
  out.clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one entry whose status cannot be read from ending the listing;
    // it is listed as not regular. symlink_status looks at a link itself, not its target.
    std::error_code st_ec;
    out.push_back({it->path().filename().string(), std::filesystem::is_regular_file(it->symlink_status(st_ec))});
  }
  if (!ec) return 0;
  // Maps a system code to its errno equivalent where there is one; zero becomes EIO so that a
  // failure cannot look like success.
  const int err = ec.default_error_condition().value();
  return err != 0 ? err : EIO;
}

std::string Replaced::why() const {
  if (code == 0) return {};
  const char* what = code == kReplaceCannotCreate ? "cannot create " : folder ? "cannot sync the folder " : "cannot write ";
  return what + file + ": " + std::strerror(error);
}

Replaced atomic_replace(const std::string& path, const std::vector<FilePiece>& pieces,
                        const std::string& temp_suffix) {
  return replace_steps(path, pieces, temp_suffix);
}

int replace_file(const std::string& path, const std::vector<FilePiece>& pieces, std::string* why) {
  // The result is not examined: if the folder could not be made, creating the temporary file in it
  // fails and supplies the reason.
  std::error_code ec;
  std::filesystem::create_directories(folder_of(path), ec);
  return told(replace_steps(path, pieces, {}), why);
}

}  // namespace pal::fs
