#include "runtime/agenthost/config/take.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <utility>

#include "runtime/agenthost/config/folders.h"
#include "runtime/agenthost/config/trust.h"
#include "runtime/os/portable_fs.h"

namespace corvane {

TakenConfig::HeldFd& TakenConfig::HeldFd::operator=(HeldFd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

TakenConfig::HeldFd::~HeldFd() {
  if (fd >= 0) ::close(fd);
}

namespace {

// The collector's CA, the agent's certificate and its key: a name that leads nowhere is
// found here, not at the first incident the collector never gets.
std::string named_files_error(const AgentConfig& cfg, const std::string& file) {
  const struct {
    const char* key;
    const std::string& path;
    const char* what;
  } kFiles[] = {{"ca_file", cfg.sinks.relp.ca_file, "the collector's CA certificate"},
                {"cert_file", cfg.sinks.relp.cert_file, "this agent's certificate"},
                {"key_file", cfg.sinks.relp.key_file, "the key of this agent's certificate"}};
  for (const auto& f : kFiles) {
    if (f.path.empty()) continue;
    const std::string name = std::string("sinks.relp.") + f.key;
    struct stat st {};
    std::string why;
    if (::stat(f.path.c_str(), &st) != 0) why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "not a regular file";
    if (!why.empty())
      return cfg.origin_of(name, file) + ": " + name + " " + f.path + ": " + why + "; give the path of " + f.what +
             " (PEM)";
  }
  return "";
}

// The drop-ins beside the file, *.toml in conf.d, in the order of their names (bytewise);
// none when there is no such folder. False with why when the folder cannot be listed.
bool list_dropins(const std::string& dir, bool trusted, std::vector<std::string>& out, std::string& why) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (trusted) {
    const int fd = open_trusted_dir(dir, false, why);
    if (fd < 0) return false;
    ::close(fd);
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    why = dir + ": " + std::strerror(errno);
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name[0] != '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return true;
}

}  // namespace

std::string dropin_folder(const std::string& config_path) { return pal::fs::folder_of(config_path) + "/conf.d"; }

TakenConfig take_config(const std::string& path, const TakeOptions& o) {
  TakenConfig t;
  t.path = path;
  t.how = o;
  // The file names the code the agent loads and runs as root; anyone else may check any
  // text they can read (a FIFO or a device in its place is refused at once, not waited on).
  std::string why;
  if (!(o.trusted ? read_trusted(path, t.text, why) : read_regular(path, t.text, why))) {
    t.read_error = why;
    return t;
  }
  std::vector<std::string> dropins;
  if (!list_dropins(dropin_folder(path), o.trusted, dropins, why)) {
    t.read_error = "drop-in folder refused: " + why;
    return t;
  }
  std::vector<ConfigText> files{{path, t.text}};
  for (const std::string& f : dropins) {
    files.push_back({f, ""});
    if (!(o.trusted ? read_trusted(f, files.back().text, why) : read_regular(f, files.back().text, why))) {
      t.read_error = why;
      return t;
    }
  }
  t.dropins.assign(files.begin() + 1, files.end());
  ConfigError err;
  if (!read_config_texts(files, t.cfg, err, &t.cfg.folders)) {
    t.parse_error = err.text();
    return t;
  }
  if (!o.plugin.empty()) t.cfg.plugin_path = o.plugin;
  if (o.open_plugin) {
    if (t.cfg.plugin_path.empty()) {
      t.plugin_error = path + ": no plug-in given (plugin in the configuration or --plugin)";
    } else {
      t.m_plugin_fd.fd = open_trusted(t.cfg.plugin_path, why);
      // A library of the command line is the command's fault, the file's one the file's.
      if (t.m_plugin_fd.fd < 0)
        t.plugin_error = (o.plugin.empty() ? t.cfg.origin_of("plugin", path) + ": " : "") + "plug-in refused: " + why;
    }
  }
  if (o.check_folders && !folders_acceptable(t.cfg.folders, why)) t.folders_error = why;
  t.files_error = named_files_error(t.cfg, path);
  t.verdict = check_policies(t.cfg, path);
  return t;
}

}  // namespace corvane
