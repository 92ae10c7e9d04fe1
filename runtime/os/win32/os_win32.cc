// The Windows Os: each method forwards to the piece of the backend that does the work.
#include "runtime/os/win32/os_win32.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "runtime/os/win32/win32_internal.h"
#include "runtime/os/disk_os.h"

namespace pal {
namespace win32 {

std::string module_dir() {
  // Long paths are allowed: grow until the whole name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A name that does not fit is cut off and the buffer size is returned, so only n below the
    // size proves it is whole.
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // Doubling from 260 reaches 33280 after seven steps; if even that is too small, the folder is
    // reported as empty.
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
  const auto sep = buf.find_last_of(L"\\/");
  if (sep == std::wstring::npos) return {};
  buf.resize(sep);
  return narrow(buf);
}

std::string windows_dir() {
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  // A result above MAX_PATH is the size needed, not a length, and buf was not filled.
  if (n == 0 || n > MAX_PATH) return {};
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return narrow(dir);
}

std::string computer_name() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (GetComputerNameExW(ComputerNameDnsFullyQualified, buf, &n) && n > 0)
    return narrow(std::wstring(buf, n));
  // The failed or empty first call may have changed n, so the buffer size is set again before the
  // short name is tried.
  n = 256;
  if (GetComputerNameW(buf, &n)) return narrow(std::wstring(buf, n));
  return {};
}

}  // namespace win32

namespace {

// Stops at three characters so that "C:\" keeps its separator, since "C:" alone means the current
// folder of that drive. "C:\logs\" becomes "C:\logs".
std::string trim(std::string p) {
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

// The folders are settled once in the constructor, and the other calls go straight to the win32
// functions. The file calls are not overridden here and come from DiskOs.
class Win32Os final : public DiskOs {
 public:
  explicit Win32Os(const Win32OsConfig& c) : cfg_(c) {
    // exe_dir_ must be set first because the two defaults below build on it: "C:\app" gives
    // "C:\app\log" and "C:\app\data".
    exe_dir_ = trim(cfg_.exe_dir.empty() ? win32::module_dir() : cfg_.exe_dir);
    log_dir_ = trim(cfg_.log_dir.empty() ? exe_dir_ + "\\log" : cfg_.log_dir);
    data_dir_ = trim(cfg_.data_dir.empty() ? exe_dir_ + "\\data" : cfg_.data_dir);
    windows_dir_ = win32::windows_dir();
  }

  std::int64_t now_ms() override {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // The two 32-bit halves are joined into one count. A count of 116444736000000000 divides to
    // 11644473600000 ms, and the subtraction then gives 0, the start of 1970.
    const std::uint64_t t100ns =
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns steps since 1601-01-01 to ms since 1970-01-01.
    return static_cast<std::int64_t>(t100ns / 10000) - 11644473600000LL;
  }
  void sleep_ms(std::uint32_t ms) override { Sleep(ms); }
  // Nothing can join the thread, so body must own or outlive what it uses, and an exception
  // leaving it ends the process.
  void start_thread(std::function<void()> body) override { std::thread(std::move(body)).detach(); }

  std::string exe_dir() override { return exe_dir_; }
  std::string windows_dir() override { return windows_dir_; }
  std::string log_dir() override { return log_dir_; }
  std::string data_dir() override { return data_dir_; }
  std::string host_name() override { return win32::computer_name(); }

  int adapters(std::vector<Adapter>& out) override { return win32::list_adapters(out); }
  std::string link_mac() override { return win32::default_route_mac(); }
  int arp_table(std::vector<ArpEntry>& out) override { return win32::list_arp(out); }
  std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, std::uint8_t mac[8],
                         std::uint32_t& len) override {
    return win32::send_arp_reply(dest, src, mac, len);
  }
  int ping(const std::string& host) override { return win32::ping(host, cfg_.ping_timeout_ms); }
  std::uint32_t ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) override {
    // Here the status is also the error value, so both ways of reporting carry the same number.
    last_error = win32::in_receives(value);
    return last_error;
  }
  int connections(std::vector<SocketEntry>& out) override { return win32::list_sockets(out); }

  ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                            std::uint32_t timeout_ms) override {
    return win32::run_process(cmd_line, workdir, timeout_ms);
  }

  RegStatus reg_get(const std::string& key, const std::string& name, std::string& value) override {
    return win32::reg_get(key, name, value);
  }
  bool reg_set(const std::string& key, const std::string& name, const std::string& value) override {
    return win32::reg_set(key, name, value);
  }
  RegStatus reg_delete(const std::string& key, const std::string& name) override {
    return win32::reg_delete(key, name);
  }
  RegStatus reg_list(const std::string& key, std::vector<std::string>& names) override {
    return win32::reg_list(key, names);
  }

 private:
  Win32OsConfig cfg_;
  // Written only in the constructor, so threads can read them without a lock.
  std::string exe_dir_, log_dir_, data_dir_, windows_dir_;
};

}  // namespace

std::unique_ptr<Os> make_win32_os(const Win32OsConfig& config) {
  return std::make_unique<Win32Os>(config);
}

}  // namespace pal
