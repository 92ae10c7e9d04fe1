// Windows build of the simulated world: the Windows calls that the plug-in makes directly
// (IP statistics, ARP requests, the C run-time clock) answered by the installed Os, as the
// utility library's stand-ins do on Linux. Linked as an object into every test program
// of the simulated world, so that the system's own functions are never reached there.
#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <ctime>

#include "runtime/os/winapi_answers.h"

extern "C" {

ULONG WINAPI GetIpStatistics(PMIB_IPSTATS stats) {
  return pal::winapi::ip_statistics(stats, [](DWORD e) { SetLastError(e); });
}

DWORD WINAPI SendARP(IPAddr dest, IPAddr src, PVOID mac, PULONG len) {
  return pal::winapi::send_arp(dest, src, mac, len, [](DWORD e) { SetLastError(e); });
}

// The run time's _time64 (and time(), which calls it) on the virtual clock. The headers
// import it from the C run-time DLL, so the import's address slot is what is given here.
static __time64_t __cdecl sim_time64(__time64_t* out) {
  std::int64_t sec = 0;
  pal::winapi::time64(&sec);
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
