// The few operating-system calls that the plug-in makes directly, in their Windows form.
#pragma once

#include <cstdint>
#include <ctime>

#include "pal_base.h"

#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>
namespace crt {
inline std::int64_t time64() { return ::_time64(nullptr); }
inline std::int32_t time32() { return static_cast<std::int32_t>(::time(nullptr)); }
}  // namespace crt
#else
#include <arpa/inet.h>

struct MIB_IPSTATS {
  DWORD dwForwarding;
  DWORD dwDefaultTTL;
  DWORD dwInReceives;
  DWORD dwInHdrErrors;
  DWORD dwInAddrErrors;
  DWORD dwForwDatagrams;
  DWORD dwInUnknownProtos;
  DWORD dwInDiscards;
  DWORD dwInDelivers;
  DWORD dwOutRequests;
  DWORD dwRoutingDiscards;
  DWORD dwOutDiscards;
  DWORD dwOutNoRoutes;
  DWORD dwReasmTimeout;
  DWORD dwReasmReqds;
  DWORD dwReasmOks;
  DWORD dwReasmFails;
  DWORD dwFragOks;
  DWORD dwFragFails;
  DWORD dwFragCreates;
  DWORD dwNumIf;
  DWORD dwNumAddr;
  DWORD dwNumRoutes;
};

inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;

// IP statistics of the machine; 0 on success, else an error code (also in GetLastError).
DWORD GetIpStatistics(MIB_IPSTATS* stats);
// ARP request for dest from the adapter owning src (network byte order). On 0 the
// hardware address is in mac and *len holds 6.
DWORD SendARP(IPAddr dest, IPAddr src, void* mac, ULONG* len);
// The calling thread's last error value.
DWORD GetLastError();
void SetLastError(DWORD code);

// The C run-time clocks, on the installed clock: seconds since 1970-01-01 UTC.
std::int64_t _time64(std::int64_t* out);
namespace crt {
inline std::int64_t time64() { return ::_time64(nullptr); }
// The run-time time() as a 32-bit signed value.
inline std::int32_t time32() { return static_cast<std::int32_t>(::_time64(nullptr)); }
}  // namespace crt
#endif
