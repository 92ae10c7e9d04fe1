// Text at the Win32 calls: the runtime keeps UTF-8, Windows takes UTF-16.
#include <windows.h>

#include "runtime/os/win32/win32_internal.h"

namespace pal::win32 {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // This first call only counts the UTF-16 units. The length is passed explicitly, so no
  // terminator is counted or written, and the strict flag makes malformed UTF-8 fail instead of
  // being replaced.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  // Counts the bytes first, as one unit can need several: the euro sign is one UTF-16 unit but
  // three UTF-8 bytes.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}


}  // namespace pal::win32
