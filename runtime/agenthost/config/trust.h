// Opening a file the agent runs as root on (its configuration, the plug-in) so that what
// is checked is what is read: every folder from / down and the file itself are opened one
// by one without following links, and owner and mode are checked on each open descriptor.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane {

// Opens path for reading (O_CLOEXEC) after checking, on the descriptors, that the file is
// regular and every part of the path belongs to root and is writable by root only. A
// folder that others may write is accepted only with its sticky bit set (as /tmp), where
// nobody but root may replace the root-owned entry below it. Returns the descriptor, or
// -1 with why set ("path: reason").
int open_trusted(const std::string& path, std::string& why);
// The same where the file and its folders may also be owner's (the uid the process runs
// as, when it is not root): nobody else may have changed them.
int open_trusted_as(const std::string& path, uid_t owner, std::string& why);

// Opens a folder the same way (O_PATH): every part root's and writable by root only, the
// folder itself with no sticky exception. create: a missing last folder is made (0700).
int open_trusted_dir(const std::string& path, bool create, std::string& why);
// As open_trusted_dir(path, true) judges it, making nothing: true when the folder is sound,
// or missing (then noted in missing) where that would make it, its parents being sound.
bool trusted_dir_acceptable(const std::string& path, bool& missing, std::string& why);

// Opens the tool `name` of the held folder dir_fd (shown as dir) for running it from the
// descriptor: the held folder still root's and writable by root only, the tool a regular
// file, root's, writable by root only; a symbolic link there (the package links to its
// installed tools) is followed once, only to a program of the same name, and its target
// taken only as open_trusted takes a path.
int open_trusted_tool(int dir_fd, const std::string& dir, const std::string& name, std::string& why);

// The held folder dir_fd (shown as dir) as it is now: root's, writable by root only.
bool held_folder_trusted(int dir_fd, const std::string& dir, std::string& why);

// The whole text of a trusted file.
bool read_trusted(const std::string& path, std::string& text, std::string& why);

// Opens anyone's file for reading, refusing (without blocking on it) anything but a
// regular file: a FIFO or a device given as a file cannot hold the reader.
int open_regular(const std::string& path, std::string& why);
bool read_regular(const std::string& path, std::string& text, std::string& why);

// Reads fd (closed after) to its end, at most 16 MiB; false when fd < 0 (why kept).
bool read_whole(int fd, const std::string& path, std::string& text, std::string& why);

}  // namespace corvane
