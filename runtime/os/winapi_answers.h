// The Windows calls the plug-in makes directly (IP statistics, ARP request, the run time's
// clock) answered by the installed Os. One body for the utility library's stand-ins on Linux
// and for the simulated world of the Windows build, each of which supplies its own types
// and its own last-error slot.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/os/os.h"

namespace pal::winapi {

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kInvalidParameter = 87;

// GetIpStatistics: only the received-datagram counter is known; the rest is zero.
template <class Stats, class SetError>
std::uint32_t ip_statistics(Stats* stats, SetError set_error) {
  if (!stats) {
    set_error(kInvalidParameter);
    return kInvalidParameter;
  }
  std::uint32_t value = 0;
  std::uint32_t last_error = 0;
  const std::uint32_t code = pal::os().ip_in_receives(value, last_error);
  if (code != 0) {
    set_error(last_error);
    return code;
  }
  std::memset(stats, 0, sizeof *stats);
  stats->dwInReceives = value;
  return kNoError;
}

// SendARP: the hardware address and its length as the machine answered them.
template <class Len, class SetError>
std::uint32_t send_arp(std::uint32_t dest, std::uint32_t src, void* mac, Len* len,
                       SetError set_error) {
  if (!mac || !len || *len < 6) {
    set_error(kInvalidParameter);
    return kInvalidParameter;
  }
  std::uint8_t bytes[8] = {0};
  std::uint32_t got = 0;
  const std::uint32_t code = pal::os().send_arp(dest, src, bytes, got);
  if (code != 0) {
    set_error(code);
    return code;
  }
  // The length is the machine's: a caller must not take more than it reported.
  if (got > 8) got = 8;
  std::memcpy(mac, bytes, got < *len ? got : *len);
  *len = static_cast<Len>(got);
  return kNoError;
}

// _time64: whole seconds of the installed clock, rounded down also before 1970.
inline std::int64_t time64(std::int64_t* out) {
  const std::int64_t ms = pal::os().now_ms();
  const std::int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  if (out) *out = sec;
  return sec;
}

}  // namespace pal::winapi
