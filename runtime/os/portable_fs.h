// The POSIX file calls of the runtime, also on the Windows C run time: there files are
// opened as bytes (never text) and not inherited by child processes, a file reaches the
// disk through FlushFileBuffers, and a rename replaces its target.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/os/os.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC (O_NOINHERIT | O_BINARY)
#endif
// A folder cannot be opened there (the open fails and its sync is skipped); the rename's
// write-through stands for it.
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
// No symbolic links to follow there.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
// _commit is FlushFileBuffers on the descriptor's handle.
static inline int fsync(int fd) { return ::_commit(fd); }

// A temporary file, bytes only; O_NOINHERIT in flags keeps it from child processes.
static inline int mkostemp(char* tmpl, int flags) {
  const int fd = ::mkstemp(tmpl);
  if (fd >= 0 && (flags & O_NOINHERIT) != 0)
    SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), HANDLE_FLAG_INHERIT, 0);
  return fd;
}

// Gathered writes, one piece after the other; a short write ends the call as writev's does.
struct iovec {
  void* iov_base;
  std::size_t iov_len;
};
static inline ssize_t writev(int fd, const iovec* v, int count) {
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (v[i].iov_len == 0) continue;
    const int w = ::_write(fd, v[i].iov_base, static_cast<unsigned>(v[i].iov_len));
    if (w < 0) return total > 0 ? total : -1;
    total += w;
    if (static_cast<std::size_t>(w) < v[i].iov_len) break;
  }
  return total;
}
#endif

namespace pal::fs {

// The folder of a path: what stands before its last separator ('/', on Windows '\\' too),
// "/" for a name in the root, "." for a bare name.
std::string folder_of(const std::string& path);

// Renames from over to, replacing a file that is there; 0 on success, like rename.
int replace(const std::string& from, const std::string& to);

// A new folder of the running user in the temporary folder, its name prefix followed by a
// random part; empty when none could be made.
std::string make_temp_dir(const std::string& prefix);

// Sets an environment variable of the process; 0 on success.
int set_env(const char* name, const char* value);

// How an atomic replace went: code 0 when the new content is in place and on disk.
struct Replaced {
  int code = 0;      // 0, pal::kReplaceCannotCreate or pal::kReplaceCannotWrite
  int error = 0;     // errno of the step that failed
  std::string file;  // what that step was on: the temporary file (it could not be made), the
                     // file (not written, synced or put in place), or its folder (not synced:
                     // the new content is in place, but a crash may yet lose its name)
  bool folder = false;  // the folder's sync failed
  explicit operator bool() const { return code == 0; }
  // "cannot create F: reason", "cannot write F: reason" or "cannot sync the folder F: reason".
  std::string why() const;
};

// The one atomic write: the pieces, one after the other, into a temporary file beside path
// (mode 0600, not inherited by child processes), the file synced and closed, renamed over
// path, the folder synced; every step checked, no temporary file left behind on failure.
// The temporary file is "<path>.tmpXXXXXX", made unique, or "<path><temp_suffix>" when a
// suffix is given (one left by an earlier run is removed first, never followed as a link).
Replaced atomic_replace(const std::string& path, const std::vector<FilePiece>& pieces,
                        const std::string& temp_suffix = {});

// The Os's files, as every backend reads, removes and lists them (see pal::Os).
int read_file(const std::string& path, std::size_t max_bytes, std::string& out);
int remove_file(const std::string& path);
int list_folder(const std::string& folder, std::vector<FolderEntry>& out);

#ifndef _WIN32
// A file only its owner could have written, read whole: opened without following a link
// (nor waiting on a fifo), a regular file of owner's that neither its group nor others may
// write, of at most max_bytes. For the files root leaves itself: what they say is acted on.
struct OwnedFile {
  enum Outcome { read, absent, cannot_open, untrusted, cannot_read } outcome = absent;
  int error = 0;      // cannot_open, cannot_read: the errno of the call that failed
  std::string fault;  // untrusted: what is wrong ("not a regular file", "not root's (uid 1000)",
                      // "others may write it", "larger than N bytes")
  std::string text;   // read: the content
  explicit operator bool() const { return outcome == read; }
};
OwnedFile read_owned_file(const std::string& path, unsigned owner, std::size_t max_bytes);
#endif

// The Os's replace: the folder made when missing, then atomic_replace. 0,
// pal::kReplaceCannotCreate or pal::kReplaceCannotWrite; the reason, with errno's text, in why.
int replace_file(const std::string& path, const std::vector<FilePiece>& pieces, std::string* why);

}  // namespace pal::fs
