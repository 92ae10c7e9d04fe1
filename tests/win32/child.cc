// A small program for the process tests of the Windows backend.
//   child exit N            exits with N
//   child sleep MS          sleeps, then exits 0
//   child echo FILE ...     writes its whole command line (UTF-8) to FILE, exits 0
//   child spawn FILE MS     starts "child sleep MS", writes that child's pid to FILE, sleeps MS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_text(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "sleep") {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "echo") return write_text(argv[2], utf8(GetCommandLineW())) ? 0 : 101;
  if (mode == "spawn" && argc >= 4) {
    wchar_t self[MAX_PATH + 1] = {};
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 102;
    std::wstring line = L"child sleep " + std::to_wstring(std::atoi(argv[3]));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return 103;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!write_text(argv[2], std::to_string(pi.dwProcessId))) return 104;
    Sleep(static_cast<DWORD>(std::atoi(argv[3])));
    return 0;
  }
  return 100;
}
