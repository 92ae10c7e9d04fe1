// The POSIX file calls of the runtime, also on the Windows C run time: there files are
// opened as bytes (never text) and not inherited by child processes, a file reaches the
// disk through FlushFileBuffers, and a rename replaces its target.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#ifdef _WIN32
#include <io.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC (O_NOINHERIT | O_BINARY)
#endif
// A folder cannot be opened there (the open fails and its sync is skipped); the rename's
// write-through stands for it.
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
// _commit is FlushFileBuffers on the descriptor's handle.
static inline int fsync(int fd) { return ::_commit(fd); }
#endif

namespace pal::fs {

// Renames from over to, replacing a file that is there; 0 on success, like rename.
int replace(const std::string& from, const std::string& to);

// A new folder of the running user in the temporary folder, its name prefix followed by a
// random part; empty when none could be made.
std::string make_temp_dir(const std::string& prefix);

// Sets an environment variable of the process; 0 on success.
int set_env(const char* name, const char* value);

}  // namespace pal::fs
