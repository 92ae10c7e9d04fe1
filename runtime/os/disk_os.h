// An Os whose files are the disk's: the file calls answered by the portable file calls, the
// same on every platform. The backends, the simulated machine (its disk is real) and the
// fuzzers' machine stand on it and answer only what is theirs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/os/os.h"
#include "runtime/os/portable_fs.h"

namespace pal {

class DiskOs : public Os {
 public:
  int replace_file(const std::string& path, const std::vector<FilePiece>& pieces,
                   std::string* why) override {
    return fs::replace_file(path, pieces, why);
  }
  int read_file(const std::string& path, std::size_t max_bytes, std::string& out) override {
    return fs::read_file(path, max_bytes, out);
  }
  int remove_file(const std::string& path) override { return fs::remove_file(path); }
  int list_folder(const std::string& folder, std::vector<FolderEntry>& out) override {
    return fs::list_folder(folder, out);
  }
};

}  // namespace pal
