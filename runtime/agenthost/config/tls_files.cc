/*
 * Checks the TLS files a RELP destination names, first by the trusted walk to the file and then,
 * for the key, by its mode. One caller wants the first fault, the other a finding for each refused
 * file; both go through the same list and the same check.
 */
#include "runtime/agenthost/config/tls_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/agenthost/config/trust.h"

namespace corvane {

namespace {

// path points into the RelpConfig it was built from, which must outlive the entry.
struct TlsFile {
  const char* key;
  const std::string* path;
  bool secret;
};

std::vector<TlsFile> files_of(const RelpConfig& r) {
  if (!r.tls) return {};
  std::vector<TlsFile> out = {{"ca_file", &r.ca_file, false}, {"cert_file", &r.cert_file, false},
                              {"key_file", &r.key_file, true}};
  // A file that was not configured is dropped here, so the callers never check an empty path.
  std::erase_if(out, [](const TlsFile& f) { return f.path->empty(); });
  return out;
}

}  // namespace

std::string tls_file_fault(const std::string& path, bool secret) {
  std::string why;
  const int fd = open_trusted(path, why);
  if (fd < 0) return why;
  struct stat st {};
  // Asks the open descriptor, not the path again, so the mode belongs to the file that passed the
  // walk.
  const bool seen = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!seen) return path + ": cannot be read";
  // Read by root only: whoever reads the key can pass for this machine at the collector.
  if (secret && (st.st_mode & 077)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " must be readable by root only (mode " + mode + ", 0600 expected)";
  }
  return "";
}

std::string relp_tls_fault(const RelpConfig& r) {
  for (const TlsFile& f : files_of(r))
    if (std::string why = tls_file_fault(*f.path, f.secret); !why.empty()) return std::string("sinks.relp.") + f.key + ": " + why;
  return "";
}

std::vector<std::string> relp_tls_findings(const AgentConfig& cfg, const std::string& file) {
  std::vector<std::string> out;
  for (const TlsFile& f : files_of(cfg.sinks.relp)) {
    // A file that is not there is the configuration's refusal already, with what to write.
    struct stat st {};
    // Only ENOENT is skipped; any other stat failure goes on to the check below.
    if (::stat(f.path->c_str(), &st) != 0 && errno == ENOENT) continue;
    const std::string why = tls_file_fault(*f.path, f.secret);
    if (why.empty()) continue;
    const std::string key = std::string("sinks.relp.") + f.key;
    out.push_back(cfg.origin_of(key, file) + ": " + key + ": " + why);
  }
  return out;
}

}  // namespace corvane
