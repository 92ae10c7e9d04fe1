// The Windows calls the plug-in makes directly, answered by the installed Os.
#include "HWinApi.h"

#include "runtime/os/winapi_answers.h"

namespace {
thread_local DWORD t_last_error = 0;
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

DWORD GetIpStatistics(MIB_IPSTATS* stats) {
  return pal::winapi::ip_statistics(stats, SetLastError);
}

DWORD SendARP(IPAddr dest, IPAddr src, void* mac, ULONG* len) {
  return pal::winapi::send_arp(dest, src, mac, len, SetLastError);
}

std::int64_t _time64(std::int64_t* out) { return pal::winapi::time64(out); }
