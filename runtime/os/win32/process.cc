// Runs one of the agent's tools: the program only from the given folder, the command line
// handed over exactly as given, no handles inherited, and a deadline after which the tool
// and everything it started are ended.
#include <windows.h>

#include <cctype>
#include <cerrno>

#include "runtime/os/cmd_line.h"
#include "runtime/os/win32/win32_internal.h"

namespace pal::win32 {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

bool ends_with_exe(const std::string& s) {
  if (s.size() <= 4) return false;
  std::string tail = s.substr(s.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    default:
      return EIO;
  }
}

}  // namespace

ProcessResult run_process(const std::string& cmd_line, const std::string& workdir,
                      std::uint32_t timeout_ms) {
  ProcessResult res;
  res.status = RunStatus::failed_to_start;
  std::vector<std::string> args = pal::cmd_line::split(cmd_line);
  if (args.empty() || workdir.empty()) {
    res.error = EINVAL;
    return res;
  }
  std::string name = args[0];
  // Only a plain file name of the folder: no path, no drive, no way out of it.
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos ||
      name.find("..") != std::string::npos || name == "." ||
      name.find('\0') != std::string::npos) {
    res.error = EACCES;
    return res;
  }
  if (!ends_with_exe(name)) name += ".exe";
  std::string dir = workdir;
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  const std::wstring wdir = widen(dir);
  const std::wstring program = widen(dir + "\\" + name);
  std::wstring line = widen(cmd_line);
  if (wdir.empty() || program.empty() || line.empty()) {
    res.error = EINVAL;
    return res;
  }
  const DWORD attrs = GetFileAttributesW(program.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    res.error = errno_of(GetLastError());
    return res;
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    res.error = EACCES;
    return res;
  }

  // At the deadline the job ends the tool together with whatever it started; a tool that
  // ends in time leaves what it started running. When the system refuses a job (an older
  // system inside a job of its own), the tool alone is ended.
  Handle job(CreateJobObjectW(nullptr, nullptr));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  line.push_back(L'\0');
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                      wdir.c_str(), &si, &pi)) {
    res.error = errno_of(GetLastError());
    return res;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  const bool in_job = job.get() && AssignProcessToJobObject(job.get(), pi.hProcess);
  ResumeThread(pi.hThread);
  res.pid = static_cast<int>(pi.dwProcessId);

  const DWORD wait = WaitForSingleObject(pi.hProcess, timeout_ms);
  if (wait == WAIT_TIMEOUT || wait == WAIT_FAILED) {
    if (in_job) TerminateJobObject(job.get(), 1);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    res.status = RunStatus::timed_out;
    res.error = wait == WAIT_TIMEOUT ? ETIMEDOUT : EIO;
    return res;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code)) {
    res.status = RunStatus::timed_out;  // it ran, but how it ended cannot be known
    res.error = EIO;
    return res;
  }
  res.status = RunStatus::exited;
  res.error = 0;
  res.exit_code = code;
  return res;
}

}  // namespace pal::win32
