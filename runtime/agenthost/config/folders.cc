#include "runtime/agenthost/config/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audit/HAuditArchive.h"
#include "runtime/agenthost/config/trust.h"
#include "runtime/os/portable_fs.h"

namespace corvane {

namespace {

std::string trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::vector<std::string> agent_folders(const pal::LinuxOsConfig& f) {
  const std::string exe = trimmed(f.exe_dir), win = trimmed(f.windows_dir);
  return {exe, exe + "/" + kAuditArchiveFolder, exe + "/log", win, win + "/KeshAgentPublicSysParkAll",
          trimmed(f.log_dir), trimmed(f.data_dir), pal::fs::folder_of(f.registry_path)};
}

HeldFolders::~HeldFolders() {
  for (auto& [path, fd] : m_fds) ::close(fd);
}

bool HeldFolders::hold(const pal::LinuxOsConfig& f, std::string& why) {
  for (const std::string& d : agent_folders(f)) {
    const int fd = open_trusted_dir(d, true, why);
    if (fd < 0) {
      why = "folder refused: " + why;
      return false;
    }
    m_fds.emplace_back(d, fd);
  }
  return true;
}

int HeldFolders::open_tool(const std::string& dir, const std::string& name, std::string& why) const {
  const std::string d = trimmed(dir);
  for (const auto& [path, fd] : m_fds)
    if (path == d) return open_trusted_tool(fd, d, name, why);
  why = dir + " is not one of the agent's folders";
  return -1;
}

int HeldFolders::open_workdir(const std::string& dir, std::string& why) const {
  const std::string d = trimmed(dir);
  for (const auto& [path, fd] : m_fds) {
    if (path != d) continue;
    if (!held_folder_trusted(fd, d, why)) return -1;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) why = "folder " + d + ": " + std::strerror(errno);
    return copy;
  }
  why = dir + " is not one of the agent's folders";
  return -1;
}

bool folders_acceptable(const pal::LinuxOsConfig& f, std::string& why) {
  // As hold() walks them: a missing folder is made in a sound parent, and what lies below it
  // in the one made.
  std::vector<std::string> made;
  for (const std::string& d : agent_folders(f)) {
    if (std::find(made.begin(), made.end(), pal::fs::folder_of(d)) != made.end()) {
      made.push_back(d);
      continue;
    }
    bool missing = false;
    if (!trusted_dir_acceptable(d, missing, why)) {
      why = "folder refused: " + why;
      return false;
    }
    if (missing) made.push_back(d);
  }
  return true;
}

}  // namespace corvane
