// Windows build of the simulated world: the Windows calls that the plug-in makes directly
// (IP statistics, ARP requests, the C run-time clock) answered by the installed Os, as the
// utility library's stand-ins do on Linux. Linked as an object into every test program
// of the simulated world, so that the system's own functions are never reached there.
#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "runtime/os/os.h"

extern "C" {

ULONG WINAPI GetIpStatistics(PMIB_IPSTATS stats) {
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

DWORD WINAPI SendARP(IPAddr dest, IPAddr src, PVOID mac, PULONG len) {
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

// The run time's _time64 (and time(), which calls it) on the virtual clock. The headers
// import it from the C run-time DLL, so the import's address slot is what is given here.
static __time64_t __cdecl sim_time64(__time64_t* out) {
  const std::int64_t ms = pal::os().now_ms();
  // Whole seconds, rounded down also before 1970.
  const std::int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  if (out) *out = sec;
  return sec;
}
__time64_t(__cdecl* pal_sim_time64_slot)(__time64_t*) __asm__("__imp___time64") = sim_time64;
// time() of the 32-bit build, whose time_t is 32 bits wide.
static __time32_t __cdecl sim_time32(__time32_t* out) {
  const __time32_t sec = static_cast<__time32_t>(sim_time64(nullptr));
  if (out) *out = sec;
  return sec;
}
__time32_t(__cdecl* pal_sim_time32_slot)(__time32_t*) __asm__("__imp___time32") = sim_time32;

}  // extern "C"
#endif
