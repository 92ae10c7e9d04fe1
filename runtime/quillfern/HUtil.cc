#include "platform/HUtil.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/HIEUtil.h"
#include "runtime/os/host.h"
#include "runtime/os/os.h"

namespace {

// Larger files are not text the agent reads.
constexpr std::size_t kMaxContent = 64 * 1024 * 1024;

bool read_file(const std::string& path, std::string& out, std::size_t limit) {
  return pal::os().read_file(path, limit, out) == 0;
}

// Accepts only lower-case digits, the form generateUUID writes. An id in capitals counts as
// damaged, and HAppUUID::get replaces it.
bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string trim_blanks(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

HLanMgr& HLanMgr::ins() {
  static HLanMgr* m = new HLanMgr();
  return *m;
}

HString HLanMgr::get(int id) {
  if (!pal::host_installed()) return HString();
  return HString(pal::host().language_text(id));
}

HString HTimeHelper::get_now() {
  std::time_t secs = static_cast<std::time_t>(pal::os().now_ms() / 1000);
  std::tm tm{};
  // Fills the caller's own struct, where localtime would share one buffer between threads.
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return HString(buf);
}

std::string HFile::local_path(const HString& path) {
  std::string s = path.get_str();
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

int HFile::GetFileContent(const HString& path, HString& content, bool text) {
  (void)text;
  content.clear();
  std::string bytes;
  if (!read_file(local_path(path), bytes, kMaxContent)) return -1;
  // Drops a UTF-8 byte order mark, which would otherwise become the first character of the
  // content.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  content = HString(bytes);
  return 0;
}

int HFile::delete_file(const HString& path) {
  std::string p = local_path(path);
  if (p.empty()) return -1;
  return pal::os().remove_file(p) == 0 ? 0 : -1;
}

HString HURLEncode::str_to_url(const HString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on UTF-8 bytes, so one character may give several escapes: "é" becomes "%C3%A9", and a
  // space "%20". The unsigned type keeps c >> 4 between 0 and 15.
  for (unsigned char c : text.get_str()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return HString(out);
}

HAppUUID& HAppUUID::ins() {
  static HAppUUID* a = new HAppUUID();
  return *a;
}

HString HAppUUID::get() {
  static std::mutex m;
  static std::string id;
  std::lock_guard<std::mutex> lock(m);
  if (!id.empty()) return HString(id);
  const std::string folder = pal::os().data_dir();
  const std::string path = folder + "/agent_id";
  std::string stored;
  if (read_file(path, stored, 4096)) {
    stored = trim_blanks(stored);
    if (is_uuid(stored)) {
      id = stored;
      return HString(id);
    }
  }
  // None yet, or damaged: a fresh one, kept in memory even if it cannot be stored.
  id = HIEUtil::generateUUID();
  const std::string line = id + "\n";
  pal::os().replace_file(path, {{line.data(), line.size()}}, nullptr);
  return HString(id);
}

namespace HIEUtil {

std::string generateUUID() {
  std::random_device rd;
  unsigned char b[16];
  // Four draws of 32 bits fill the 16 bytes, lowest byte first.
  for (int i = 0; i < 16; i += 4) {
    std::uint32_t v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // Only the upper half is overwritten: 0xF3 becomes 0x43, so the third group starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes land at positions 8, 13, 18 and 23, where is_uuid looks for them;
    // 32 digits and 4 dashes make 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

}  // namespace HIEUtil
