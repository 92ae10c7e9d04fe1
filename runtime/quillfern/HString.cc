/*
 * Keeps text as UTF-16 units in s_ and converts at the edges: constructors take UTF-8, wide text,
 * units or numbers, and get_str gives UTF-8 back. Lengths, positions and cuts count units, so a
 * character above U+FFFF counts as two. Searches and comparisons rest on find_units and
 * units_equal, which can ignore case for ASCII letters. Malformed text does not fail a conversion;
 * the bad part becomes U+FFFD.
 */
#include "platform/HString.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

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

std::size_t find_units(const units_t& hay, const units_t& needle, std::size_t pos,
                       bool case_sensitive) {
  // An empty needle is found at pos itself, up to and including the end, as
  // std::basic_string::find does.
  if (needle.empty()) return pos <= hay.size() ? pos : units_t::npos;
  if (case_sensitive) return hay.find(needle, pos);
  // Written as a sum because hay.size() - needle.size() would wrap to a huge number when the
  // needle is longer.
  for (std::size_t i = pos; i + needle.size() <= hay.size(); ++i)
    if (units_equal(hay.data() + i, needle.data(), needle.size(), false)) return i;
  return units_t::npos;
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

// Each byte becomes one unit of the same number, with no UTF-8 decoding. The pointer must not be
// null.
HString::string_type HString::u16(const char* ascii) {
  string_type out;
  for (; *ascii; ++ascii) out.push_back(static_cast<HChar>(static_cast<unsigned char>(*ascii)));
  return out;
}

HString::HString(const wchar_t* text) : s_(from_wide(text)) {}
HString::HString(const char16_t* text) : s_(from_wide(text)) {}

HString::HString(const char* text) {
  if (!text) return;
  auto u = HStringUtil::utf8_to_utf16(text);
  s_.assign(u.begin(), u.end());
}

HString::HString(const std::string& text) {
  auto u = HStringUtil::utf8_to_utf16(text);
  s_.assign(u.begin(), u.end());
}

HString::HString(const string_type& units) : s_(units) {}
HString::HString(unsigned int value) : s_(unsigned_text(value)) {}
HString::HString(unsigned long value) : s_(unsigned_text(value)) {}
HString::HString(unsigned long long value) : s_(unsigned_text(value)) {}

HString::HString(int value, int radix) {
  // A radix out of range reads as decimal, sign included.
  if (radix < 2 || radix > 36) radix = 10;
  if (radix == 10) {
    // Widened before the sign is turned, since the lowest int has no positive counterpart in int.
    long long v = value;
    if (v < 0) {
      s_.push_back(u'-');
      v = -v;
    }
    s_ += unsigned_text(static_cast<unsigned long long>(v));
    return;
  }
  // Other radixes show the 32-bit pattern without a sign: -1 in radix 16 reads "ffffffff".
  auto v = static_cast<std::uint32_t>(value);
  string_type rev;
  do {
    unsigned d = v % static_cast<unsigned>(radix);
    rev.push_back(static_cast<HChar>(d < 10 ? u'0' + d : u'a' + d - 10));
    v /= static_cast<unsigned>(radix);
  } while (v);
  s_.assign(rev.rbegin(), rev.rend());
}

HString& HString::operator<<(const HString& other) {
  s_ += other.s_;
  return *this;
}

HString& HString::operator+=(const HString& other) {
  s_ += other.s_;
  return *this;
}

HString operator+(const HString& a, const HString& b) {
  HString r(a);
  r += b;
  return r;
}

bool HString::is_equal(const HString& other, bool case_sensitive) const {
  return s_.size() == other.s_.size() &&
         units_equal(s_.data(), other.s_.data(), s_.size(), case_sensitive);
}

bool HString::is_begin_by(const HString& prefix, bool case_sensitive) const {
  // The size check must come first, as it keeps units_equal inside s_. An empty prefix matches
  // every string.
  return prefix.s_.size() <= s_.size() &&
         units_equal(s_.data(), prefix.s_.data(), prefix.s_.size(), case_sensitive);
}

// Only shortens: a length beyond the present one changes nothing, and a negative one empties the
// text.
void HString::resize(int n) {
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) < s_.size()) s_.resize(static_cast<std::size_t>(n));
}

void HString::cut_first(int n) {
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) >= s_.size()) {
    s_.clear();
  } else {
    s_.erase(0, static_cast<std::size_t>(n));
  }
}

int HString::find(const HString& sub, int pos) const {
  if (pos < 0) pos = 0;
  auto r = find_units(s_, sub.s_, static_cast<std::size_t>(pos), true);
  return r == string_type::npos ? -1 : static_cast<int>(r);
}

// Each unit of seps is a separator by itself, and empty pieces are dropped: "a,,b;" split by ",;"
// gives "a" and "b" and returns 2.
int HString::get_vt_str_by_sep(std::vector<HString>& out, const HString& seps) const {
  out.clear();
  string_type cur;
  for (HChar c : s_) {
    if (seps.s_.find(c) != string_type::npos) {
      if (!cur.empty()) out.emplace_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.emplace_back(cur);
  return static_cast<int>(out.size());
}

// chars is a set of units to strip, not a word. Text made up only of them becomes empty.
HString& HString::trim_both(const HString& chars) {
  auto b = s_.find_first_not_of(chars.s_);
  if (b == string_type::npos) {
    s_.clear();
    return *this;
  }
  auto e = s_.find_last_not_of(chars.s_);
  s_ = s_.substr(b, e - b + 1);
  return *this;
}

HString HString::get_trim_both(const HString& chars) const {
  HString r(*this);
  r.trim_both(chars);
  return r;
}

int HString::replace_ex(const HString& from, const HString& to, bool case_sensitive) {
  if (from.s_.empty()) return 0;
  int count = 0;
  string_type out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = find_units(s_, from.s_, pos, case_sensitive);
    if (hit == string_type::npos) break;
    out.append(s_, pos, hit - pos);
    out += to.s_;
    // The search goes on behind the hit in the old text, so inserted text is never searched again:
    // "aa" to "b" in "aaa" gives "ba" and counts 1.
    pos = hit + from.s_.size();
    ++count;
  }
  // s_ is left alone until here, so from or to may be this very string.
  if (count) {
    out.append(s_, pos, string_type::npos);
    s_.swap(out);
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
  return HStringUtil::utf16_to_utf8(std::u16string(s_.begin(), s_.end()));
}
