#include "platform/HArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "runtime/os/os.h"

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'F', 'A', 'R'};
constexpr std::uint32_t kFormat = 1;
// magic, format, version, payload length, CRC-32
constexpr std::size_t kHeaderLen = 4 + 4 + 4 + 4 + 4;
// Nothing the agent keeps comes near this; anything larger is damage.
constexpr std::uint64_t kMaxPayload = 256ull * 1024 * 1024;

const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  const auto& t = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool fsync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int HArchiveMem::write_basic(int value) {
  if (!mb_write) return -1;
  put_u32(m_buf, static_cast<std::uint32_t>(value));
  return 0;
}

int HArchiveMem::write_basic(std::int64_t value) {
  if (!mb_write) return -1;
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) m_buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return 0;
}

int HArchiveMem::write_basic(bool value) {
  if (!mb_write) return -1;
  m_buf.push_back(value ? 1 : 0);
  return 0;
}

int HArchiveMem::write_basic(const HString& value) {
  if (!mb_write) return -1;
  const auto& u = value.units();
  put_u32(m_buf, static_cast<std::uint32_t>(u.size()));
  for (HChar c : u) {
    auto v = static_cast<std::uint16_t>(c);
    m_buf.push_back(static_cast<std::uint8_t>(v & 0xFF));
    m_buf.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return 0;
}

int HArchiveMem::read_basic(int& value) {
  if (!mb_read || remaining() < 4) return -1;
  value = static_cast<int>(get_u32(m_buf.data() + m_pos));
  m_pos += 4;
  return 0;
}

int HArchiveMem::read_basic(std::int64_t& value) {
  if (!mb_read || remaining() < 8) return -1;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | m_buf[m_pos + static_cast<std::size_t>(i)];
  value = static_cast<std::int64_t>(v);
  m_pos += 8;
  return 0;
}

int HArchiveMem::read_basic(bool& value) {
  if (!mb_read || remaining() < 1) return -1;
  value = m_buf[m_pos] != 0;
  m_pos += 1;
  return 0;
}

int HArchiveMem::read_basic(HString& value) {
  if (!mb_read || remaining() < 4) return -1;
  std::uint64_t count = get_u32(m_buf.data() + m_pos);
  // A count beyond what is left is damage: refuse before allocating anything.
  if (count * 2 > remaining() - 4) return -1;
  const std::uint8_t* p = m_buf.data() + m_pos + 4;
  HString::string_type units;
  units.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    units[i] = static_cast<HChar>(static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
  value = HString(units);
  m_pos += 4 + static_cast<std::size_t>(count) * 2;
  return 0;
}

void HArchiveMem::begin_write() {
  m_buf.clear();
  m_pos = 0;
  mb_read = false;
  mb_write = true;
}

void HArchiveMem::begin_read(std::vector<std::uint8_t> image) {
  m_buf = std::move(image);
  m_pos = 0;
  mb_write = false;
  mb_read = true;
}

void HArchiveMem::end() {
  mb_write = false;
  mb_read = false;
}

int HArchiveFile::set_name(const HString& name) {
  std::string s = name.get_str();
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.empty()) {
    mstr_path.clear();
    return -1;
  }
  if (s.front() != '/') s = pal::os().exe_dir() + "/" + s;
  mstr_path = s;
  return 0;
}

int HArchiveFile::prepare_write() {
  if (mstr_path.empty()) return -1;
  begin_write();
  return 0;
}

int HArchiveFile::commit_write() {
  if (!mb_write) return -1;
  std::vector<std::uint8_t> file = encode_file(mi_version, m_buf);
  const bool too_big = m_buf.size() > kMaxPayload;
  end();
  m_buf.clear();
  m_buf.shrink_to_fit();
  if (too_big) return -2;  // it could never be read back

  std::filesystem::path target(mstr_path);
  std::string folder = target.parent_path().string();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);

  std::string tmp = mstr_path;
  tmp.append(".tmpXXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    mstr_error = "cannot create " + tmp + ": " + std::strerror(errno);
    return -3;
  }
  // The machine may refuse the write in place of the disk (a full disk in the simulation).
  int err = pal::os().file_write_error(tmp);
  bool ok = err == 0;
  if (ok && !(write_all(fd, file.data(), file.size()) && ::fsync(fd) == 0)) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), mstr_path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    mstr_error = "cannot write " + mstr_path + ": " + std::strerror(err);
    ::unlink(tmp.c_str());
    return -4;
  }
  mstr_error.clear();
  fsync_folder(folder);
  return 0;
}

int HArchiveFile::remove_stale_temps() {
  if (mstr_path.empty()) return 0;
  const std::filesystem::path target(mstr_path);
  const std::string prefix = target.filename().string() + ".tmp";
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  int removed = 0;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkstemp's six characters after our own prefix, nothing else.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool ours = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
      ours = ours && std::isalnum(static_cast<unsigned char>(name[i]));
    std::error_code st_ec;
    if (!ours || !std::filesystem::is_regular_file(it->symlink_status(st_ec))) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

int HArchiveFile::prepare_read() {
  end();
  if (mstr_path.empty()) return -1;
  int fd = ::open(mstr_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPayload + kHeaderLen) {
    ::close(fd);
    return -6;
  }
  std::vector<std::uint8_t> file(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < file.size()) {
    ssize_t n = ::read(fd, file.data() + got, file.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  file.resize(got);  // a file that shrank while read is caught as truncated below
  std::vector<std::uint8_t> image;
  int r = decode_file(file, mi_version, image);
  if (r != 0) return r;
  begin_read(std::move(image));
  return 0;
}

int HArchiveFile::commit_read() {
  end();
  m_buf.clear();
  m_pos = 0;
  return 0;
}

std::vector<std::uint8_t> HArchiveFile::encode_file(int version,
                                                    const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 4);
  put_u32(out, kFormat);
  put_u32(out, static_cast<std::uint32_t>(version));
  put_u32(out, static_cast<std::uint32_t>(image.size()));
  put_u32(out, crc32(image.data(), image.size()));
  out.resize(kHeaderLen + image.size());
  if (!image.empty()) std::memcpy(out.data() + kHeaderLen, image.data(), image.size());
  return out;
}

// 0: image holds the payload. -2 truncated, -3 damaged, -4 unknown format,
// -5 other version, -6 over-long.
int HArchiveFile::decode_file(const std::vector<std::uint8_t>& file, int version,
                              std::vector<std::uint8_t>& image) {
  if (file.size() < kHeaderLen) return -2;
  if (std::memcmp(file.data(), kMagic, 4) != 0) return -3;
  const std::uint8_t* h = file.data();
  if (get_u32(h + 4) != kFormat) return -4;
  if (static_cast<int>(get_u32(h + 8)) != version) return -5;
  std::uint64_t len = get_u32(h + 12);
  if (len > kMaxPayload) return -6;
  const std::uint64_t body = file.size() - kHeaderLen;
  if (body < len) return -2;
  if (body > len) return -6;
  const std::uint8_t* payload = h + kHeaderLen;
  if (crc32(payload, static_cast<std::size_t>(len)) != get_u32(h + 16)) return -3;
  image.assign(payload, payload + len);
  return 0;
}
