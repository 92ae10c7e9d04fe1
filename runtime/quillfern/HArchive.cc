#include "platform/HArchive.h"

#include "runtime/os/portable_fs.h"

#include <zlib.h>
#ifdef PAL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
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
static_assert(HArchiveFile::kLargestFile == kHeaderLen + kMaxPayload);

// The CRC-32 of p[0..n) continued from crc (0 to begin).
std::uint32_t crc32_more(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
#ifdef PAL_HAVE_LIBDEFLATE
  return libdeflate_crc32(crc, p, n);
#else
  // zlib's takes its length as uInt: feed it in pieces that fit.
  uLong c = crc;
  while (n) {
    const auto step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    c = ::crc32(c, p, step);
    p += step;
    n -= step;
  }
  return static_cast<std::uint32_t>(c);
#endif
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) { return crc32_more(0, p, n); }

// How much fresh image is summed at a time: well inside the first-level caches.
constexpr std::size_t kSumStep = 16 * 1024;

void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Appended as they are: each byte of the image written once (a resize first would fill the
// room with zeros and then write it again).
void put_bytes(std::vector<std::uint8_t>& b, const void* p, std::size_t n) {
  const auto* q = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), q, q + n);
}

void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  std::uint8_t le[4];
  store_u32(le, v);
  put_bytes(b, le, sizeof(le));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

using Header = std::array<std::uint8_t, kHeaderLen>;

Header file_header(int version, const std::vector<std::uint8_t>& image, std::uint32_t sum) {
  Header h{};
  std::memcpy(h.data(), kMagic, 4);
  store_u32(h.data() + 4, kFormat);
  store_u32(h.data() + 8, static_cast<std::uint32_t>(version));
  store_u32(h.data() + 12, static_cast<std::uint32_t>(image.size()));
  store_u32(h.data() + 16, sum);
  return h;
}

Header file_header(int version, const std::vector<std::uint8_t>& image) {
  return file_header(version, image, crc32(image.data(), image.size()));
}

}  // namespace

int HArchiveMem::write_basic(int value) {
  if (!mb_write) return -1;
  put_u32(m_buf, static_cast<std::uint32_t>(value));
  appended();
  return 0;
}

int HArchiveMem::write_basic(std::int64_t value) {
  if (!mb_write) return -1;
  auto v = static_cast<std::uint64_t>(value);
  put_u32(m_buf, static_cast<std::uint32_t>(v));
  put_u32(m_buf, static_cast<std::uint32_t>(v >> 32));
  appended();
  return 0;
}

int HArchiveMem::write_basic(bool value) {
  if (!mb_write) return -1;
  m_buf.push_back(value ? 1 : 0);
  appended();
  return 0;
}

int HArchiveMem::write_basic(const HString& value) {
  if (!mb_write) return -1;
  const auto u = value.units();
  put_u32(m_buf, static_cast<std::uint32_t>(u.size()));
  if constexpr (std::endian::native == std::endian::little && sizeof(HChar) == 2) {
    put_bytes(m_buf, u.data(), 2 * u.size());
  } else {
    for (HChar c : u) {
      auto v = static_cast<std::uint16_t>(c);
      m_buf.push_back(static_cast<std::uint8_t>(v & 0xFF));
      m_buf.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  appended();
  return 0;
}

int HArchiveMem::read_basic(int& value) {
  // Like the other readers, a failed read changes neither the value nor m_pos.
  if (!mb_read || remaining() < 4) return -1;
  value = static_cast<int>(get_u32(m_buf.data() + m_pos));
  m_pos += 4;
  return 0;
}

int HArchiveMem::read_basic(std::int64_t& value) {
  if (!mb_read || remaining() < 8) return -1;
  std::uint64_t v = 0;
  // The last byte is the most significant, so the loop goes downwards and shifts each earlier byte
  // in below it.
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
  // Held in 64 bits so that doubling cannot wrap in the check below. With 10 bytes left, 6 follow
  // the count, so a count of 3 passes and 4 is refused.
  std::uint64_t count = get_u32(m_buf.data() + m_pos);
  // A count beyond what is left is damage: refuse before allocating anything.
  if (count * 2 > remaining() - 4) return -1;
  const std::uint8_t* p = m_buf.data() + m_pos + 4;
  HString::string_type units;
  units.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    units[i] = static_cast<HChar>(static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
  value = HString(units);
  // The position moves only once the whole string has been taken.
  m_pos += 4 + static_cast<std::size_t>(count) * 2;
  return 0;
}

void HArchiveMem::appended() {
  if (m_buf.size() - m_sum_done < kSumStep) return;
  m_sum = crc32_more(m_sum, m_buf.data() + m_sum_done, m_buf.size() - m_sum_done);
  m_sum_done = m_buf.size();
}

std::uint32_t HArchiveMem::sum_of_image() {
  if (m_sum_done > m_buf.size()) {  // the image was changed behind the sum's back
    m_sum = 0;
    m_sum_done = 0;
  }
  m_sum = crc32_more(m_sum, m_buf.data() + m_sum_done, m_buf.size() - m_sum_done);
  m_sum_done = m_buf.size();
  return m_sum;
}

void HArchiveMem::begin_write() {
  m_buf.clear();
  m_sum = 0;
  m_sum_done = 0;
  m_pos = 0;
  mb_read = false;
  mb_write = true;
}

void HArchiveMem::begin_read(std::vector<std::uint8_t> image) {
  m_buf = std::move(image);
  m_sum = 0;
  m_sum_done = 0;
  m_pos = 0;
  mb_write = false;
  mb_read = true;
}

void HArchiveMem::end() {
  mb_write = false;
  mb_read = false;
}

// Settles where the archive lives: backslashes become slashes, and a relative name is placed under
// the Os's exe_dir, not the current directory. An empty name clears the path, after which
// prepare_write and prepare_read return -1.
int HArchiveFile::set_name(const HString& name) {
  std::string s = name.get_str();
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.empty()) {
    mstr_path.clear();
    return -1;
  }
#ifdef _WIN32
  // "C:/..." there, and a path from the root of the current drive.
  const bool absolute = s.front() == '/' || std::filesystem::path(s).is_absolute();
#else
  const bool absolute = s.front() == '/';
#endif
  if (!absolute) s = pal::os().exe_dir() + "/" + s;
  mstr_path = s;
  return 0;
}

int HArchiveFile::prepare_write() {
  if (mstr_path.empty()) return -1;
  begin_write();
  // Room for the queue as large as last time and some more: it is rewritten whole on every
  // change, and growing a megabyte-sized image step by step costs more than writing it.
  if (m_size_hint && m_buf.capacity() < m_size_hint)
    m_buf.reserve(m_size_hint + m_size_hint / 4);
  return 0;
}

int HArchiveFile::commit_write() {
  if (!mb_write) return -1;
  // The image is written as it is, behind a header of its own: no copy.
  const int rc = write_image();
  // Emptied as after a swap, its room kept for the next rewrite: fresh pages for a queue
  // of megabytes on every change cost more than building it (the queue is as large in
  // memory). Room far beyond this image goes back, so that a queue that shrank does not
  // keep what it once took.
  const std::size_t kept = m_buf.size() + m_buf.size() / 2 + 64 * 1024;
  if (rc == -2 || m_buf.capacity() > kept)
    std::vector<std::uint8_t>().swap(m_buf);
  else
    m_buf.clear();
  return rc;
}

int HArchiveFile::write_image() {
  const std::vector<std::uint8_t>& image = m_buf;
  const bool too_big = image.size() > kMaxPayload;
  m_size_hint = too_big ? 0 : image.size();
  end();
  if (too_big) return -2;  // it could never be read back
  const Header header = file_header(mi_version, image, sum_of_image());

  std::string why;
  const int r = pal::os().replace_file(
      mstr_path, {{header.data(), header.size()}, {image.data(), image.size()}}, &why);
  if (r != 0) {
    mstr_error = why;
    return r == pal::kReplaceCannotCreate ? -3 : -4;
  }
  mstr_error.clear();
  return 0;
}

int HArchiveFile::remove_stale_temps() {
  if (mstr_path.empty()) return 0;
  const std::filesystem::path target(mstr_path);
  const std::string prefix = target.filename().string() + ".tmp";
  const std::string folder = pal::fs::folder_of(mstr_path);
  std::vector<pal::FolderEntry> names;
  pal::os().list_folder(folder, names);  // what it could list, should it stop part way
  int removed = 0;
  for (const pal::FolderEntry& e : names) {
    const std::string& name = e.name;
    // mkstemp's six characters after our own prefix, nothing else.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool ours = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
      ours = ours && std::isalnum(static_cast<unsigned char>(name[i]));
    if (!ours || !e.regular) continue;
    if (pal::os().remove_file((std::filesystem::path(folder) / name).string()) == 0) ++removed;
  }
  return removed;
}

int HArchiveFile::prepare_read() {
  end();
  if (mstr_path.empty()) return -1;
  std::string bytes;
  const int err = pal::os().read_file(mstr_path, kLargestFile, bytes);
  if (err == EINVAL || err == EFBIG) return -6;  // no regular file, or over-long
  if (err != 0) return -1;
  // A file that shrank while read is caught as truncated below.
  const std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
  std::vector<std::uint8_t> image;
  int r = decode_file(file, mi_version, image);
  if (r != 0) return r;
  m_size_hint = image.size();
  begin_read(std::move(image));
  return 0;
}

int HArchiveFile::commit_read() {
  end();
  m_buf.clear();
  m_pos = 0;
  return 0;
}

// Builds in one buffer the same bytes that commit_write hands over in two pieces.
std::vector<std::uint8_t> HArchiveFile::encode_file(int version,
                                                    const std::vector<std::uint8_t>& image) {
  const Header header = file_header(version, image);
  std::vector<std::uint8_t> out(kHeaderLen + image.size());
  std::memcpy(out.data(), header.data(), kHeaderLen);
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
  // The length must match exactly. With a stated length of 4, a 23-byte file has a body of 3 and
  // is truncated, and a 25-byte one is over-long. A header alone with length 0 is a valid empty
  // image, if its checksum fits.
  const std::uint64_t body = file.size() - kHeaderLen;
  if (body < len) return -2;
  if (body > len) return -6;
  const std::uint8_t* payload = h + kHeaderLen;
  if (crc32(payload, static_cast<std::size_t>(len)) != get_u32(h + 16)) return -3;
  image.assign(payload, payload + len);
  return 0;
}
