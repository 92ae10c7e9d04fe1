// The registry values of the agent, under HKEY_LOCAL_MACHINE. A 32-bit agent sees the
// same (32-bit) view of the registry as its tools, so no view is forced here.
#include <windows.h>

#include "runtime/os/win32/win32_internal.h"
#include "runtime/os/reg_key.h"

namespace pal::win32 {
namespace {

// Closes an opened key on every path.
class Key {
 public:
  // The handle is still null when the open or create call failed, and then there is nothing to
  // close.
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Either code means that the key or the value is not there, which callers report as absent; other
// failures become Reg::error.
bool missing(LSTATUS rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

}  // namespace

Reg reg_get(const std::string& key, const std::string& name, std::string& value) {
  const std::wstring k = widen(normal_reg_key(key));
  const std::wstring n = widen(name);
  // A key that was given but came out empty, as invalid UTF-8 does in widen, is refused here; an
  // empty subkey would make the call read HKEY_LOCAL_MACHINE itself.
  if (k.empty() && !key.empty()) return Reg::error;
  // Strings only, never expanded; the size can change between the two calls.
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  // Only ERROR_MORE_DATA leads to another round, with the size asked anew. Four rounds bound the
  // work when the value keeps growing, and then the answer is error.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), n.c_str(), flags, nullptr, nullptr,
                              &bytes);
    if (missing(rc)) return Reg::absent;
    if (rc != ERROR_SUCCESS) return Reg::error;
    // One character more than reported leaves room for a terminator. "abc" stored with its
    // terminator reports 8 bytes, so buf gets 5 characters and the second call is offered 10
    // bytes.
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), n.c_str(), flags, nullptr, buf.data(),
                      &bytes);
    if (rc == ERROR_MORE_DATA) continue;
    if (missing(rc)) return Reg::absent;
    if (rc != ERROR_SUCCESS) return Reg::error;
    // The count now covers what was really read, terminator included, so the zeros at the end are
    // stripped before the conversion.
    buf.resize(bytes / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    value = narrow(buf);
    return Reg::found;
  }
  return Reg::error;
}

bool reg_set(const std::string& key, const std::string& name, const std::string& value) {
  const std::wstring k = widen(normal_reg_key(key));
  const std::wstring n = widen(name);
  const std::wstring v = widen(value);
  // An empty v from a non-empty value means that the conversion failed; storing it would replace
  // the old value with an empty string.
  if (k.empty() || (v.empty() && !value.empty())) return false;
  Key h;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, h.out(), nullptr) != ERROR_SUCCESS)
    return false;
  // REG_SZ data is counted in bytes with its terminator: "abc" gives (3 + 1) * 2 = 8.
  const DWORD bytes = static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(h.get(), n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        bytes) == ERROR_SUCCESS;
}

Reg reg_delete(const std::string& key, const std::string& name) {
  const std::wstring k = widen(normal_reg_key(key));
  const std::wstring n = widen(name);
  Key h;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, KEY_SET_VALUE, h.out());
  if (missing(rc)) return Reg::absent;
  if (rc != ERROR_SUCCESS) return Reg::error;
  rc = RegDeleteValueW(h.get(), n.c_str());
  if (rc == ERROR_SUCCESS) return Reg::found;
  return missing(rc) ? Reg::absent : Reg::error;
}

Reg reg_list(const std::string& key, std::vector<std::string>& names) {
  names.clear();
  const std::wstring k = widen(normal_reg_key(key));
  Key h;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, KEY_QUERY_VALUE, h.out());
  if (missing(rc)) return Reg::absent;
  if (rc != ERROR_SUCCESS) return Reg::error;
  DWORD longest = 0;
  if (RegQueryInfoKeyW(h.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &longest, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return Reg::error;
  // The reported length leaves out the terminator, so a longest name of 10 characters gets a
  // buffer of 12.
  std::wstring buf(longest + 2, L'\0');
  for (DWORD i = 0;; ++i) {
    // RegEnumValueW takes the capacity in len and returns the name's length in it, so it must be
    // set again for each value.
    DWORD len = static_cast<DWORD>(buf.size());
    rc = RegEnumValueW(h.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return names.empty() ? Reg::absent : Reg::found;
    if (rc == ERROR_MORE_DATA) {
      // A longer name was added meanwhile: start over with room for it.
      buf.assign(buf.size() * 2, L'\0');
      names.clear();
      // The loop's ++i wraps this to 0, so the listing restarts at the first value; names was
      // cleared to avoid duplicates.
      i = static_cast<DWORD>(-1);
      if (buf.size() > 32768) return Reg::error;
      continue;
    }
    if (rc != ERROR_SUCCESS) return Reg::error;
    names.push_back(narrow(std::wstring(buf.data(), len)));
  }
}

}  // namespace pal::win32
