// The agent's folders, checked as its configuration is (every part from / root's, writable
// by root only, no symbolic link) at start and on every reload, and held open: the tools
// are run from the held agent folder, so that nothing done to the paths afterwards can
// change what runs as root.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/os/linux/os_linux.h"

namespace corvane {

// The folders of a configuration, parents before what lies in them.
std::vector<std::string> agent_folders(const pal::LinuxOsConfig& f);

class HeldFolders {
 public:
  HeldFolders() = default;
  ~HeldFolders();
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // Makes the missing folders (0700) and checks and holds every one; false with why.
  bool hold(const pal::LinuxOsConfig& f, std::string& why);
  // The tool `name` of the held folder dir, opened for running (open_trusted_tool); -1 with
  // why when dir is not held or the tool is refused.
  int open_tool(const std::string& dir, const std::string& name, std::string& why) const;
  // A descriptor of the held folder dir to start a tool in, after checking it is still
  // root's and writable by root only; -1 with why.
  int open_workdir(const std::string& dir, std::string& why) const;

 private:
  std::vector<std::pair<std::string, int>> m_fds;
};

// As a start would take them, without making any (check, status, a reload): a folder that is
// missing is one the start makes, where its parent is sound or made by the start too.
bool folders_acceptable(const pal::LinuxOsConfig& f, std::string& why);

}  // namespace corvane
