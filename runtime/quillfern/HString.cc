#include "platform/HString.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <stdexcept>

namespace {

using units_t = HString::string_type;

// Only A to Z are folded, so "É" and "é" stay different even when case is ignored.
HChar fold(HChar c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<HChar>(c - u'A' + u'a') : c;
}

// Both sides must hold at least n units; callers compare the sizes first.
bool units_equal(const HChar* a, const HChar* b, std::size_t n, bool case_sensitive) {
  if (case_sensitive) return std::equal(a, a + n, b);
  for (std::size_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

using view_t = HString::view_type;

std::size_t find_units(view_t hay, view_t needle, std::size_t pos, bool case_sensitive) {
  if (needle.empty()) return pos <= hay.size() ? pos : view_t::npos;
  if (case_sensitive) return hay.find(needle, pos);
  for (std::size_t i = pos; i + needle.size() <= hay.size(); ++i)
    if (units_equal(hay.data() + i, needle.data(), needle.size(), false)) return i;
  return view_t::npos;
}

template <class W>
units_t from_wide(const W* text) {
  units_t out;
  if (!text) return out;
  // A two-byte wide character is already a UTF-16 unit and is copied; a larger one is a whole code
  // point and may need two units. Null gives empty text.
  if constexpr (sizeof(W) == 2) {
    for (; *text; ++text) out.push_back(static_cast<HChar>(*text));
  } else {
    for (; *text; ++text) {
      auto cp = static_cast<std::uint32_t>(*text);
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      if (cp >= 0x10000) {
        // A surrogate pair carries 20 bits, ten in each half: U+1F600 leaves 0xF600, which splits
        // into 0x3D and 0x200 and gives D83D DE00.
        cp -= 0x10000;
        out.push_back(static_cast<HChar>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<HChar>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(static_cast<HChar>(cp));
      }
    }
  }
  return out;
}

units_t unsigned_text(unsigned long long v) {
  char buf[32];
  int n = 0;
  // Digits come out lowest first and are read back from the end. The loop runs at least once, so 0
  // gives "0"; the largest 64-bit value needs 20 places.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  units_t out;
  while (n) out.push_back(static_cast<HChar>(buf[--n]));
  return out;
}

}  // namespace

namespace HStringUtil {

// The lead byte tells how many bytes follow and gives the top bits; each following byte adds six
// more.
std::u16string utf8_to_utf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    std::uint32_t cp = 0;
    int extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= n || (byte(i + k) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest code point allowed for each count of extra bytes. It refuses overlong forms: C0
    // 80 would decode to 0, below the 0x80 that two bytes must reach.
    static const std::uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || cp < min_cp[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Only one byte is given up, so a good character right after the damage survives: E2 41
      // gives U+FFFD and "A".
      out.push_back(0xFFFD);
      ++i;  // resynchronise on the next byte
      continue;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a pair back: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The second
      // half is then skipped.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    // The ranges choose one to four bytes, with six bits in each byte after the first: U+20AC
    // becomes E2 82 AC.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace HStringUtil

// The storage: the units stay in the object's room up to kRoom, on the heap beyond.

HChar* HString::make_room(std::size_t n, std::size_t keep) {
  if (n <= capacity()) return data();
  if (n >= std::numeric_limits<std::uint32_t>::max() / 2) throw std::length_error("HString");
  // Grown by half again at least, so that appending unit by unit stays linear.
  std::size_t cap = std::max(n, capacity() + capacity() / 2);
  auto* fresh = new HChar[cap + 1];
  std::memcpy(fresh, data(), keep * sizeof(HChar));
  release();
  heap_ = fresh;
  cap_ = static_cast<std::uint32_t>(cap);
  return heap_;
}

void HString::assign(const HChar* p, std::size_t n) {
  // A text that fits the room goes there, wherever it came from: a copy of a short text
  // never allocates.
  if (n <= static_cast<std::size_t>(kRoom) && !in_room()) {
    HChar keep[kRoom];
    std::memcpy(keep, p, n * sizeof(HChar));  // p may lie in the heap block released here
    release();
    std::memcpy(room_, keep, n * sizeof(HChar));
  } else if (n > capacity()) {
    auto* fresh = new HChar[n + 1];
    std::memcpy(fresh, p, n * sizeof(HChar));
    release();
    heap_ = fresh;
    cap_ = static_cast<std::uint32_t>(n);
  } else {
    std::memmove(data(), p, n * sizeof(HChar));
  }
  set_size(n);
}

void HString::append(const HChar* p, std::size_t n) {
  const std::size_t old = size_;
  if (old + n > capacity()) {
    // p may lie in this text: copied over before the old block goes.
    if (old + n >= std::numeric_limits<std::uint32_t>::max() / 2) throw std::length_error("HString");
    std::size_t cap = std::max(old + n, capacity() + capacity() / 2);
    auto* fresh = new HChar[cap + 1];
    std::memcpy(fresh, data(), old * sizeof(HChar));
    std::memcpy(fresh + old, p, n * sizeof(HChar));
    release();
    heap_ = fresh;
    cap_ = static_cast<std::uint32_t>(cap);
  } else {
    std::memmove(data() + old, p, n * sizeof(HChar));
  }
  set_size(old + n);
}

void HString::assign_ascii(const char* ascii) {
  const std::size_t n = std::strlen(ascii);
  HChar* d = make_room(n, 0);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<HChar>(static_cast<unsigned char>(ascii[i]));
  set_size(n);
}

HString& HString::operator=(const HString& other) {
  if (this != &other) assign(other.data(), other.size_);
  return *this;
}

HString& HString::operator=(HString&& other) noexcept {
  if (this == &other) return *this;
  if (other.in_room()) {
    // Units in the room are copied; the heap block, if any, stays for later growth.
    std::memcpy(data(), other.room_, (other.size_ + 1) * sizeof(HChar));
    size_ = other.size_;
  } else {
    release();
    heap_ = other.heap_;
    cap_ = other.cap_;
    size_ = other.size_;
    other.cap_ = 0;
  }
  other.set_size(0);
  return *this;
}

HString::HString(const wchar_t* text) : HString() {
  const auto u = from_wide(text);
  assign(u.data(), u.size());
}

HString::HString(const char16_t* text) : HString() {
  const auto u = from_wide(text);
  assign(u.data(), u.size());
}

HString::HString(const char* text) : HString() {
  if (text) *this = HString(std::string(text));
}

HString::HString(const std::string& text) : HString() {
  // The bridge's units are HChar's 16 bits under another type on Windows: copied one by one.
  const auto u = HStringUtil::utf8_to_utf16(text);
  HChar* d = make_room(u.size(), 0);
  for (std::size_t i = 0; i < u.size(); ++i) d[i] = static_cast<HChar>(u[i]);
  set_size(u.size());
}

HString::HString(const string_type& units) : HString() { assign(units.data(), units.size()); }
HString::HString(view_type units) : HString() { assign(units.data(), units.size()); }

HString::HString(unsigned int value) : HString(static_cast<unsigned long long>(value)) {}
HString::HString(unsigned long value) : HString(static_cast<unsigned long long>(value)) {}
HString::HString(unsigned long long value) : HString() {
  const auto u = unsigned_text(value);
  assign(u.data(), u.size());
}

HString::HString(int value, int radix) : HString() {
  // A radix out of range reads as decimal, sign included.
  if (radix < 2 || radix > 36) radix = 10;
  string_type text;
  if (radix == 10) {
    long long v = value;
    if (v < 0) {
      text.push_back(u'-');
      v = -v;
    }
    text += unsigned_text(static_cast<unsigned long long>(v));
  } else {
    auto v = static_cast<std::uint32_t>(value);
    string_type rev;
    do {
      unsigned d = v % static_cast<unsigned>(radix);
      rev.push_back(static_cast<HChar>(d < 10 ? u'0' + d : u'a' + d - 10));
      v /= static_cast<unsigned>(radix);
    } while (v);
    text.assign(rev.rbegin(), rev.rend());
  }
  assign(text.data(), text.size());
}

HString& HString::operator<<(const HString& other) {
  append(other.data(), other.size_);
  return *this;
}

HString& HString::operator+=(const HString& other) {
  append(other.data(), other.size_);
  return *this;
}

HString operator+(const HString& a, const HString& b) {
  HString r(a);
  r += b;
  return r;
}

bool HString::is_equal(const HString& other, bool case_sensitive) const {
  return size_ == other.size_ && units_equal(data(), other.data(), size_, case_sensitive);
}

bool HString::is_begin_by(const HString& prefix, bool case_sensitive) const {
  return prefix.size_ <= size_ && units_equal(data(), prefix.data(), prefix.size_, case_sensitive);
}

void HString::resize(int n) {
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) < size_) set_size(static_cast<std::size_t>(n));
}

void HString::cut_first(int n) {
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) >= size_) {
    set_size(0);
  } else {
    const std::size_t left = size_ - static_cast<std::size_t>(n);
    std::memmove(data(), data() + n, left * sizeof(HChar));
    set_size(left);
  }
}

int HString::find(const HString& sub, int pos) const {
  if (pos < 0) pos = 0;
  auto r = find_units(units(), sub.units(), static_cast<std::size_t>(pos), true);
  return r == view_t::npos ? -1 : static_cast<int>(r);
}

int HString::get_vt_str_by_sep(std::vector<HString>& out, const HString& seps) const {
  out.clear();
  const view_t text = units(), sep = seps.units();
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && sep.find(text[i]) == view_t::npos) continue;
    if (i > begin) out.emplace_back(text.substr(begin, i - begin));
    begin = i + 1;
  }
  return static_cast<int>(out.size());
}

HString& HString::trim_both(const HString& chars) {
  const view_t text = units();
  auto b = text.find_first_not_of(chars.units());
  if (b == view_t::npos) {
    set_size(0);
    return *this;
  }
  auto e = text.find_last_not_of(chars.units());
  const std::size_t n = e - b + 1;
  std::memmove(data(), data() + b, n * sizeof(HChar));
  set_size(n);
  return *this;
}

HString HString::get_trim_both(const HString& chars) const {
  HString r(*this);
  r.trim_both(chars);
  return r;
}

int HString::replace_ex(const HString& from, const HString& to, bool case_sensitive) {
  if (from.empty()) return 0;
  const view_t text = units();
  int count = 0;
  string_type out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = find_units(text, from.units(), pos, case_sensitive);
    if (hit == view_t::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to.units());
    pos = hit + from.size_;
    ++count;
  }
  if (count) {
    out.append(text.substr(pos));
    assign(out.data(), out.size());
  }
  return count;
}

HString HString::get_include_str(const HString& left, const HString& right) const {
  HString r(left);
  r += *this;
  r += right;
  return r;
}

HString HString::get_include_double_quotation() const { return get_include_str(u"\"", u"\""); }

std::string HString::get_str(int) const {
  const view_t u = units();
  return HStringUtil::utf16_to_utf8(std::u16string(u.begin(), u.end()));
}
