// HString: the utility library's UTF-16 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pal_base.h"

class HString {
 public:
  using char_type = HChar;
  using string_type = std::basic_string<HChar>;
  using view_type = std::basic_string_view<HChar>;
  // Units kept inside the object, without an allocation: any dotted IPv4 address, a port, a
  // socket state, a protocol name. A snapshot of the connection table holds four texts a
  // socket; an allocation for each was a third of its cost.
  static constexpr int kRoom = 15;

  HString() noexcept : room_{} {}
  // Inline, as a table of records copies and ends four texts a record.
  HString(const HString& other) : HString() {
    if (other.size_ <= static_cast<std::uint32_t>(kRoom)) {
      // A heap block always holds more than the room, so the whole room can be read.
      std::memcpy(room_, other.data(), sizeof(room_));
      size_ = other.size_;
      room_[size_] = HChar(0);
    } else {
      assign(other.data(), other.size_);
    }
  }
  HString(HString&& other) noexcept : size_(other.size_), cap_(other.cap_) {
    std::memcpy(room_, other.room_, sizeof(room_));  // the units, or the heap block's address
    other.cap_ = 0;
    other.size_ = 0;
    other.room_[0] = HChar(0);
  }
  HString& operator=(const HString& other);
  HString& operator=(HString&& other) noexcept;
  ~HString() { release(); }

  // Wide literals: L"..." and u"...". One of the two is the native unit.
  HString(const wchar_t* text);   // NOLINT(google-explicit-constructor)
  HString(const char16_t* text);  // NOLINT(google-explicit-constructor)
  // Narrow text, read as UTF-8; invalid bytes become U+FFFD.
  HString(const char* text);                // NOLINT(google-explicit-constructor)
  HString(const std::string& text);         // NOLINT(google-explicit-constructor)
  explicit HString(const string_type& units);
  explicit HString(view_type units);
  // A bool reads "true" or "false". Only an exact bool selects it.
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  explicit HString(B value) : HString() {
    assign_ascii(value ? "true" : "false");
  }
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
  friend bool operator==(const HString& a, const HString& b) { return a.units() == b.units(); }
  friend bool operator!=(const HString& a, const HString& b) { return a.units() != b.units(); }
  friend bool operator<(const HString& a, const HString& b) { return a.units() < b.units(); }

  // The mode flag of is_equal, is_begin_by and replace_ex is "letter case counts":
  // true compares exactly, false folds ASCII letters.
  bool is_equal(const HString& other, bool case_sensitive) const;
  bool is_begin_by(const HString& prefix, bool case_sensitive) const;

  bool empty() const { return size_ == 0; }
  bool not_empty() const { return size_ != 0; }
  int length() const { return static_cast<int>(size_); }
  void clear() { set_size(0); }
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
  const HChar* wc_str() const { return data(); }
  view_type units() const { return view_type(data(), size_); }

 private:
  bool in_room() const { return cap_ == 0; }
  HChar* data() { return in_room() ? room_ : heap_; }
  const HChar* data() const { return in_room() ? room_ : heap_; }
  std::size_t capacity() const { return in_room() ? static_cast<std::size_t>(kRoom) : cap_; }
  void set_size(std::size_t n) {
    size_ = static_cast<std::uint32_t>(n);
    data()[n] = HChar(0);
  }
  // Room for n units; keeps the first `keep` units when it has to move them.
  HChar* make_room(std::size_t n, std::size_t keep);
  void release() {
    if (!in_room()) delete[] heap_;
    cap_ = 0;
  }
  void assign(const HChar* p, std::size_t n);
  void append(const HChar* p, std::size_t n);
  void assign_ascii(const char* ascii);

  // In the room while cap_ is 0, else on the heap with room for cap_ units and the ending 0.
  union {
    HChar room_[kRoom + 1];
    HChar* heap_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

namespace HStringUtil {
// UTF-8 <-> UTF-16 bridges used across the runtime.
std::u16string utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const std::u16string& text);
}  // namespace HStringUtil
