// HString: the utility library's UTF-16 text.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "pal_base.h"

class HString {
 public:
  using char_type = HChar;
  using string_type = std::basic_string<HChar>;

  HString() = default;
  HString(const HString&) = default;
  HString(HString&&) noexcept = default;
  HString& operator=(const HString&) = default;
  HString& operator=(HString&&) noexcept = default;
  ~HString() = default;

  // Wide literals: L"..." and u"...". One of the two is the native unit.
  HString(const wchar_t* text);   // NOLINT(google-explicit-constructor)
  HString(const char16_t* text);  // NOLINT(google-explicit-constructor)
  // Narrow text, read as UTF-8; invalid bytes become U+FFFD.
  HString(const char* text);                // NOLINT(google-explicit-constructor)
  HString(const std::string& text);         // NOLINT(google-explicit-constructor)
  explicit HString(const string_type& units);
  // A bool reads "true" or "false". Only an exact bool selects it.
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  explicit HString(B value) : s_(value ? u16("true") : u16("false")) {}
  // An unsigned value in decimal.
  explicit HString(unsigned int value);
  explicit HString(unsigned long value);
  explicit HString(unsigned long long value);
  // A value in the given radix (2 to 36); radix 10 is signed decimal,
  // other radixes show the value's unsigned 32-bit form, lower case.
  HString(int value, int radix);

  // Appending; both return this object.
  HString& operator<<(const HString& other);
  HString& operator+=(const HString& other);
  friend HString operator+(const HString& a, const HString& b);
  friend bool operator==(const HString& a, const HString& b) { return a.s_ == b.s_; }
  friend bool operator!=(const HString& a, const HString& b) { return a.s_ != b.s_; }
  friend bool operator<(const HString& a, const HString& b) { return a.s_ < b.s_; }

  // The mode flag of is_equal, is_begin_by and replace_ex is "letter case counts":
  // true compares exactly, false folds ASCII letters.
  bool is_equal(const HString& other, bool case_sensitive) const;
  bool is_begin_by(const HString& prefix, bool case_sensitive) const;

  bool empty() const { return s_.empty(); }
  bool not_empty() const { return !s_.empty(); }
  int length() const { return static_cast<int>(s_.size()); }
  void clear() { s_.clear(); }
  // Keeps the first n units (n beyond the length keeps all).
  void resize(int n);
  // Drops the first n units (n beyond the length empties the text).
  void cut_first(int n);
  // Index of the first occurrence at or after pos, -1 when absent.
  int find(const HString& sub, int pos = 0) const;

  // Splits at any of the separator characters in seps, replacing the contents of out
  // with the items in order. Empty items (two separators in a row, a leading or trailing
  // separator) are dropped. Returns the number of items.
  int get_vt_str_by_sep(std::vector<HString>& out, const HString& seps) const;

  // Removes the characters in chars from both ends.
  HString& trim_both(const HString& chars = HString(u" \t\r\n"));
  HString get_trim_both(const HString& chars = HString(u" \t\r\n")) const;
  // Replaces every occurrence of from by to; returns the number of replacements.
  int replace_ex(const HString& from, const HString& to, bool case_sensitive);

  HString get_include_str(const HString& left, const HString& right) const;
  HString get_include_double_quotation() const;

  // UTF-8 copy; the code-page argument is accepted for compatibility and ignored.
  std::string get_str(int code_page = 0) const;
  const HChar* wc_str() const { return s_.c_str(); }
  const string_type& units() const { return s_; }

 private:
  static string_type u16(const char* ascii);
  string_type s_;
};

namespace HStringUtil {
// UTF-8 <-> UTF-16 bridges used across the runtime.
std::u16string utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const std::u16string& text);
}  // namespace HStringUtil
