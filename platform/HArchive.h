// Archives of the utility library: an in-memory image of integers, flags and texts, bound
// to a file that is replaced atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HString.h"

class HArchiveMem {
 public:
  HArchiveMem() = default;
  virtual ~HArchiveMem() = default;

  int set_version(int version) { mi_version = version; return 0; }
  int get_version() const { return mi_version; }

  // Appending (only while open for writing) and reading in order; reads return 0,
  // or non-zero when nothing more can be read, leaving the target unchanged.
  int write_basic(int value);
  int write_basic(std::int64_t value);
  int write_basic(bool value);
  int write_basic(const HString& value);
  int read_basic(int& value);
  int read_basic(std::int64_t& value);
  int read_basic(bool& value);
  int read_basic(HString& value);

  // Opens an empty in-memory image for writing / the given image for reading.
  void begin_write();
  void begin_read(std::vector<std::uint8_t> image);
  void end();
  const std::vector<std::uint8_t>& image() const { return m_buf; }
  std::size_t remaining() const { return m_buf.size() - m_pos; }

  bool mb_write = false;  // set while an image is open for writing

 protected:
  // The checksum of the image's first m_sum_done bytes, taken while they are fresh in the
  // cache as the image grows: a second pass over megabytes would read them back from memory.
  std::uint32_t sum_of_image();

  int mi_version = 0;
  std::vector<std::uint8_t> m_buf;
  std::size_t m_pos = 0;
  bool mb_read = false;

 private:
  void appended();

  std::uint32_t m_sum = 0;
  std::size_t m_sum_done = 0;
};

// The file holds a header (magic, format, version, payload length, CRC-32) and the image.
class HArchiveFile : public HArchiveMem {
 public:
  // The file's name; a relative name is taken in the executable's folder, '\' as '/'.
  int set_name(const HString& name);
  // 0: an empty image is open for writing.
  int prepare_write();
  // Replaces the file by the image (temporary file, fsync, rename, fsync of the folder).
  int commit_write();
  // 0: the file's image is open for reading. A missing, damaged, truncated or
  // other-version file is refused.
  int prepare_read();
  int commit_read();
  const std::string& path() const { return mstr_path; }
  // Why the last commit_write failed (empty after one that did not).
  const std::string& last_error() const { return mstr_error; }
  // Removes the temporary files an interrupted rewrite of this archive left in its
  // folder (only names of the form "<name>.tmpXXXXXX"); returns how many went.
  int remove_stale_temps();

  // The file form, exposed for tests and tools; kLargestFile is the most decode_file takes
  // (its header and the largest payload).
  static constexpr std::size_t kLargestFile = 20 + (std::size_t{256} << 20);
  static std::vector<std::uint8_t> encode_file(int version, const std::vector<std::uint8_t>& image);
  static int decode_file(const std::vector<std::uint8_t>& file, int version,
                         std::vector<std::uint8_t>& image);

 private:
  int write_image();

  std::string mstr_path;
  std::string mstr_error;
  std::size_t m_size_hint = 0;  // the image's size at the last write or read
};

// An archivable object: bound to an archive, it writes and reads its fields there.
class HArchiveNode {
 public:
  HArchiveNode() = default;
  HArchiveNode(const HArchiveNode&) = default;
  HArchiveNode& operator=(const HArchiveNode&) = default;
  ~HArchiveNode() = default;
  virtual int arc_write() { return 0; }
  virtual int arc_read() { return 0; }
  int __inter_set_arc_obj(HArchiveMem* arc) { mp_arc = arc; return 0; }

 protected:
  HArchiveMem* mp_arc = nullptr;
};
