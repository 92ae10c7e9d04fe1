#include "runtime/agenthost/config/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/agenthost/service/split_text.h"

namespace corvane {

namespace {

bool owned_safely(const struct stat& st, const std::string& shown, bool dir, std::string& why, uid_t owner = 0) {
  if (st.st_uid != 0 && st.st_uid != owner) {
    why = shown + " must belong to root (it belongs to uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(dir && (st.st_mode & S_ISVTX))) {
    why = shown + " must be writable by root only (mode " + [&] {
      char b[8];
      std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::string(b);
    }() + ")";
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Walks path from / one part at a time without following links, checking each open
// descriptor: every folder root's and writable by root only (a sticky parent, as /tmp, is
// taken: nobody but root may replace root's entry below it). folder: the last part is a
// folder held to the same rule without the sticky exception, made (0700) when missing and
// create is set; otherwise a regular file. missing: a missing last folder is not made but
// noted there, and the descriptor of its folder (checked as a parent) returned instead.
int walk(const std::string& path, bool folder, bool create, std::string& why, uid_t owner = 0,
         bool* missing = nullptr) {
  if (path.empty() || path[0] != '/') {
    why = path + ": not an absolute path";
    return -1;
  }
  const std::vector<std::string> parts = split_text(path, "/");
  if (parts.empty() && !folder) {
    why = path + ": not a file";
    return -1;
  }
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    why = "/: " + std::string(std::strerror(errno));
    return -1;
  }
  std::string shown = "/";
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !owned_safely(st, "folder /", !parts.empty(), why, owner)) {
    if (why.empty()) why = "/: " + std::string(std::strerror(errno));
    ::close(dir);
    return -1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (parts[i] == ".." || parts[i] == ".") {
      ::close(dir);
      why = path + ": \"" + parts[i] + "\" is not taken in a trusted path";
      return -1;
    }
    shown += (shown.size() > 1 ? "/" : "") + parts[i];
    // Links are not followed: the path checked is the path opened.
    // O_NONBLOCK: a FIFO put in the file's place cannot hold the open; it is refused below.
    const int flags = (last && !folder ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, parts[i].c_str(), flags);
    if (fd < 0 && errno == ENOENT && last && folder && missing) {
      *missing = true;
      return dir;
    }
    if (fd < 0 && errno == ENOENT && last && folder && create &&
        (::mkdirat(dir, parts[i].c_str(), 0700) == 0 || errno == EEXIST))
      fd = ::openat(dir, parts[i].c_str(), flags);
    const int err = errno;
    ::close(dir);
    if (fd < 0) {
      why = shown + ": " + (err == ELOOP || err == ENOTDIR ? "is a symbolic link or not a folder"
                                                           : std::string(std::strerror(err)));
      return -1;
    }
    if (::fstat(fd, &st) != 0) {
      why = shown + ": " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    if (last && !folder && !S_ISREG(st.st_mode)) {
      why = shown + " is not a regular file";
      ::close(fd);
      return -1;
    }
    const bool parent = !last;
    if (!owned_safely(st, last && !folder ? shown : "folder " + shown, parent, why, owner)) {
      ::close(fd);
      return -1;
    }
    dir = fd;
  }
  if (!folder) ::fcntl(dir, F_SETFL, ::fcntl(dir, F_GETFL) & ~O_NONBLOCK);
  return dir;
}

}  // namespace

int open_trusted(const std::string& path, std::string& why) { return walk(path, false, false, why); }

int open_trusted_as(const std::string& path, uid_t owner, std::string& why) {
  return walk(path, false, false, why, owner);
}

int open_trusted_dir(const std::string& path, bool create, std::string& why) {
  return walk(path, true, create, why);
}

bool trusted_dir_acceptable(const std::string& path, bool& missing, std::string& why) {
  missing = false;
  const int fd = walk(path, true, false, why, 0, &missing);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool held_folder_trusted(int dir_fd, const std::string& dir, std::string& why) {
  // The folder may have been opened to others since it was walked: what lies in it (a
  // script an interpreter would read, a tool put in place) is then nobody's to trust.
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) {
    why = "folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  return owned_safely(st, "folder " + dir, false, why);
}

int open_trusted_tool(int dir_fd, const std::string& dir, const std::string& name, std::string& why) {
  const std::string shown = dir + "/" + name;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    why = shown + ": not a plain file name";
    return -1;
  }
  if (!held_folder_trusted(dir_fd, dir, why)) {
    why = shown + ": " + why;
    return -1;
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) {
    // The agent folder links to the installed tools: the link (in a folder only root may
    // write) is followed once, and its target checked all the way from /.
    char target[4096];
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target, sizeof target - 1);
    if (n <= 0) {
      why = shown + ": " + std::strerror(errno);
      return -1;
    }
    std::string to(target, static_cast<size_t>(n));
    if (to[0] != '/') to = dir + "/" + to;
    // Only to the installed program of that name: a link to another program of the system
    // (a shell) would run it with the tool's arguments, which a shell takes for a script.
    if (to.substr(to.rfind('/') + 1) != name) {
      why = shown + " links to " + to + ", refused: not an installed " + name;
      return -1;
    }
    fd = open_trusted(to, why);
    if (fd < 0) why = shown + " links to " + to + ", refused: " + why;
    return fd;
  }
  if (fd < 0) {
    why = shown + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !owned_safely(st, shown, false, why)) {
    if (why.empty()) why = shown + " is not a regular file";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int open_regular(const std::string& path, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": cannot open: " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + " is not a regular file";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool read_trusted(const std::string& path, std::string& text, std::string& why) {
  return read_whole(open_trusted(path, why), path, text, why);
}

bool read_regular(const std::string& path, std::string& text, std::string& why) {
  return read_whole(open_regular(path, why), path, text, why);
}

bool read_whole(int fd, const std::string& path, std::string& text, std::string& why) {
  if (fd < 0) return false;
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (16u << 20)) {
      why = path + ": larger than 16 MiB";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace corvane
