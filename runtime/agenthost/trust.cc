#include "runtime/agenthost/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/agenthost/split_text.h"

namespace corvane {

namespace {

bool owned_safely(const struct stat& st, const std::string& shown, bool dir, std::string& why) {
  if (st.st_uid != 0) {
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

int open_trusted(const std::string& path, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = path + ": not an absolute path";
    return -1;
  }
  const std::vector<std::string> parts = split_text(path, "/");
  if (parts.empty()) {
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
  if (::fstat(dir, &st) != 0 || !owned_safely(st, "folder /", true, why)) {
    if (why.empty()) why = "/: " + std::string(std::strerror(errno));
    ::close(dir);
    return -1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (parts[i] == "..") {
      ::close(dir);
      why = path + ": \"..\" is not taken in a trusted path";
      return -1;
    }
    shown += (shown.size() > 1 ? "/" : "") + parts[i];
    // Links are not followed: the path checked is the path opened.
    // O_NONBLOCK: a FIFO put in the file's place cannot hold the open; it is refused below.
    int fd = ::openat(dir, parts[i].c_str(),
                      (last ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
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
    if (last && !S_ISREG(st.st_mode)) {
      why = shown + " is not a regular file";
      ::close(fd);
      return -1;
    }
    if (!owned_safely(st, last ? shown : "folder " + shown, !last, why)) {
      ::close(fd);
      return -1;
    }
    dir = fd;
  }
  ::fcntl(dir, F_SETFL, ::fcntl(dir, F_GETFL) & ~O_NONBLOCK);
  return dir;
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
