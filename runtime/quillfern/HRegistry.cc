/*
 * Reads and writes named text values in the registry store of the installed Os, in two ways.
 * HRegEdit needs a successful OpenDir first, then goes straight to the store and notes in
 * store_failed_ whether the store itself failed. HRegConfigMgr works on one key path, guards a
 * cache with a mutex and can store a value as a prefix followed by base64 text. Its cache is
 * filled by reads and successful writes, and decoding happens on each encoded read.
 */
#include "platform/HRegistry.h"

#include <string>

#include "runtime/os/os.h"

namespace {

constexpr char kPrefix[] = "qf1:";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become one 24-bit number, cut into four 6-bit digits from the top: "Man" is
// 0x4D616E, digits 19, 22, 5 and 46, so "TWFu".
std::string base64(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Through unsigned char first, or a byte of 0x80 and up could be sign-extended and spoil the
  // bits of its neighbours.
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  // One byte left over fills two digits, the second padded with zero bits: "M" gives "TQ==".
  if (in.size() - i == 1) {
    std::uint32_t v = b(i) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (in.size() - i == 2) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: whole quads only, padding only at the end.
bool unbase64(const std::string& in, std::string& out) {
  out.clear();
  // Empty input passes and gives empty output.
  if (in.size() % 4) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<std::size_t>(k)];
      // Padding counts only in the third or fourth place of the last quad. Anywhere else '=' has
      // no digit value and the text is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        // The shift keeps the bytes in their usual places: "TQ==" ends as 0x4D0000 with pad 2, and
        // only 0x4D is written.
        v <<= 6;
        continue;
      }
      int d = b64_value(c);
      // A digit after padding is refused as well, as in "TQ=A". Earlier quads may already be in
      // out, so callers must drop it on false.
      if (d < 0 || pad) return false;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

}  // namespace

bool HRegEdit::OpenDir(const HString& key_path, bool create, HKEY root, std::uint32_t access) {
  (void)create;  // the store makes keys as values are written
  (void)access;
  // Closed first, so a refused open does not leave the previous key in use. The store is not asked
  // here: true does not mean that the key exists.
  open_ = false;
  if (root != HKEY_LOCAL_MACHINE || key_path.empty()) return false;
  key_ = key_path;
  open_ = true;
  return true;
}

bool HRegEdit::GetStr(const HString& name, HString& value) {
  store_failed_ = false;
  if (!open_) return false;
  std::string v;
  const pal::RegStatus st = pal::os().reg_get(key_.get_str(), name.get_str(), v);
  // False alone does not tell an absent value from a failing store; this flag does. The caller's
  // value changes only when one was found.
  store_failed_ = st == pal::RegStatus::error;
  if (st != pal::RegStatus::found) return false;
  value = HString(v);
  return true;
}

bool HRegEdit::SetStr(const HString& name, const HString& value) {
  store_failed_ = false;
  if (!open_) return false;
  const bool ok = pal::os().reg_set(key_.get_str(), name.get_str(), value.get_str());
  store_failed_ = !ok;
  return ok;
}

bool HRegEdit::DeleteValue(const HString& name) {
  store_failed_ = false;
  if (!open_) return false;
  const pal::RegStatus st = pal::os().reg_delete(key_.get_str(), name.get_str());
  store_failed_ = st == pal::RegStatus::error;
  return st == pal::RegStatus::found;
}

bool HRegEdit::ListValues(std::vector<HString>& names) {
  store_failed_ = false;
  names.clear();
  if (!open_) return false;
  std::vector<std::string> raw;
  const pal::RegStatus st = pal::os().reg_list(key_.get_str(), raw);
  if (st == pal::RegStatus::error) {
    store_failed_ = true;
    return false;
  }
  for (const auto& n : raw) names.emplace_back(n);
  return true;
}

HString HRegConfigMgr::encode(const HString& plain) {
  return HString(std::string(kPrefix) + base64(plain.get_str()));
}

bool HRegConfigMgr::decode(const HString& stored, HString& plain) {
  std::string s = stored.get_str();
  // sizeof counts the closing zero, hence the minus one: four characters are compared. A shorter
  // text simply does not match.
  if (s.compare(0, sizeof kPrefix - 1, kPrefix) != 0) {
    plain = stored;  // written before encoding, or by hand: taken as it is
    return true;
  }
  std::string bytes;
  if (!unbase64(s.substr(sizeof kPrefix - 1), bytes)) return false;
  plain = HString(bytes);
  return true;
}

// The copy holds the text as stored, so that plain and decoded reads of one name
// both see what the registry holds.
int HRegConfigMgr::get(const HString& name, HString& value, bool encoded) {
  // Held across the store call too, so another thread cannot change the store and the cache
  // between the two steps.
  std::lock_guard<std::mutex> lock(m_);
  value.clear();
  HString stored;
  auto it = cache_.find(name);
  if (it != cache_.end()) {
    stored = it->second;
  } else {
    if (mstr_key_path.empty()) return -1;
    std::string raw;
    const pal::RegStatus st = pal::os().reg_get(mstr_key_path.get_str(), name.get_str(), raw);
    // An unreadable store is not an absent value; nothing is kept, so the next read retries.
    if (st == pal::RegStatus::error) return kStoreError;
    if (st != pal::RegStatus::found) return -1;
    stored = HString(raw);
    // Kept before decoding, so a damaged value goes on giving -2 from the cache until set or
    // del_mem replaces or drops it.
    cache_[name] = stored;
  }
  if (!encoded) {
    value = stored;
    return 0;
  }
  HString plain;
  if (!decode(stored, plain)) return -2;  // damaged: better empty than garbage
  value = plain;
  return 0;
}

int HRegConfigMgr::set(const HString& name, const HString& value, bool encoded) {
  std::lock_guard<std::mutex> lock(m_);
  if (mstr_key_path.empty()) return -1;
  HString stored = encoded ? encode(value) : value;
  if (!pal::os().reg_set(mstr_key_path.get_str(), name.get_str(), stored.get_str())) {
    cache_.erase(name);  // the registry decides what the next read sees
    return -1;
  }
  // The cache follows only after the store has accepted the value, and holds the encoded form, as
  // get expects.
  cache_[name] = stored;
  return 0;
}

// Forgets the cached copy only. The store keeps its value, and the next get reads it again.
int HRegConfigMgr::del_mem(const HString& name) {
  std::lock_guard<std::mutex> lock(m_);
  cache_.erase(name);
  return 0;
}
