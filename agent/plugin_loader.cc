#include "agent/plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace corvane {

namespace {
bool load_from(const std::string& path, const std::string& shown, Plugin& out, std::string& why);
}  // namespace

bool load_plugin(const std::string& path, Plugin& out, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "plug-in path \"" + path + "\" is not absolute";
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = "plug-in " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "plug-in " + path + " is not a regular file";
    return false;
  }
  // Code that others may rewrite is never loaded into a root process.
  if (::geteuid() == 0 && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = "plug-in " + path + " is writable by group or others";
    return false;
  }
  return load_from(path, path, out, why);
}

bool load_plugin_fd(int fd, const std::string& shown_path, Plugin& out, std::string& why) {
  return load_from("/proc/self/fd/" + std::to_string(fd), shown_path, out, why);
}

namespace {

bool load_from(const std::string& path, const std::string& shown, Plugin& out, std::string& why) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    why = "plug-in " + shown + " cannot be loaded: " + (e ? e : "unknown error");
    return false;
  }
  Plugin p;
  p.handle = h;
  struct Want {
    const char* name;
    void** slot;
  } wants[] = {
      {"vtplInit", reinterpret_cast<void**>(&p.init)},
      {"vtplInit2", reinterpret_cast<void**>(&p.init2)},
      {"vtplHeartbeat", reinterpret_cast<void**>(&p.heartbeat)},
      {"vtplSetConfig", reinterpret_cast<void**>(&p.set_config)},
      {"vtplUninstall", reinterpret_cast<void**>(&p.uninstall)},
  };
  std::string missing;
  for (auto& w : wants) {
    *w.slot = ::dlsym(h, w.name);
    if (!*w.slot) missing += (missing.empty() ? "" : ", ") + std::string(w.name);
  }
  if (!missing.empty()) {
    why = "plug-in " + shown + " lacks the export(s) " + missing;
    ::dlclose(h);
    return false;
  }
  out = p;
  return true;
}

}  // namespace

}  // namespace corvane
