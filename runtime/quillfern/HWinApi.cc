// The Windows calls the plug-in makes directly, answered by the installed Os.
#include "HWinApi.h"

#include <cstring>

#include "runtime/os/os.h"

namespace {
thread_local DWORD t_last_error = 0;
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

DWORD GetIpStatistics(MIB_IPSTATS* stats) {
  if (!stats) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  std::uint32_t value = 0;
  std::uint32_t last_error = 0;
  const std::uint32_t code = pal::os().ip_in_receives_error(value, last_error);
  if (code != 0) {
    SetLastError(last_error);
    return code;
  }
  std::memset(stats, 0, sizeof *stats);
  stats->dwInReceives = value;
  return NO_ERROR;
}

DWORD SendARP(IPAddr dest, IPAddr src, void* mac, ULONG* len) {
  if (!mac || !len || *len < 6) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  std::uint8_t bytes[8] = {0};
  std::uint32_t got = 0;
  const std::uint32_t code = pal::os().send_arp_reply(dest, src, bytes, got);
  if (code != 0) {
    SetLastError(code);
    return code;
  }
  // The length is the machine's: a caller must not take more than it reported.
  if (got > 8) got = 8;
  std::memcpy(mac, bytes, got < *len ? got : *len);
  *len = got;
  return NO_ERROR;
}

std::int64_t _time64(std::int64_t* out) {
  const std::int64_t ms = pal::os().now_ms();
  // Whole seconds, rounded down also before 1970.
  const std::int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  if (out) *out = sec;
  return sec;
}
