// The audit queue's archive, which the agent reads back for its status: its folder below the
// plug-in's working folder, its file and the version of its format.
#pragma once

#include <string>

inline constexpr char kAuditArchiveFolder[] = "arc_file";
inline constexpr char kAuditArchiveFile[] = "his_una_outnet";
inline constexpr int kAuditArchiveVersion = 173;

// The archive's path below the working folder, its parts joined by sep.
inline std::string audit_archive_path(char sep) {
  return std::string(kAuditArchiveFolder) + sep + kAuditArchiveFile;
}
