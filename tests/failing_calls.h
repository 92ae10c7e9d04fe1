// Test helper: runs a function on a thread of its own on which the named system calls fail
// with an error value, as a failing disk or a full one fails them (a seccomp filter on that
// one thread; the test's other threads are untouched). Linux only.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace corvane_test {

// A call that fails: by number, and only when argument arg has a bit of mask set, when arg is
// not -1 (an open with O_DIRECTORY, say).
struct FailingCall {
  long nr;
  int arg = -1;
  std::uint32_t mask = 0;
};

#if defined(__x86_64__)
constexpr std::uint32_t kFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kFilterArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kFilterArch = 0;
#endif

// False when the filter could not be put in place (another architecture, a kernel without
// seccomp): the caller skips.
inline bool run_with_failing_calls(const std::vector<FailingCall>& calls, int err, const std::function<void()>& fn) {
  bool installed = false;
  std::thread t([&] {
    if (kFilterArch == 0) return;
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_filter fail = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA));
    for (const FailingCall& c : calls) {
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      if (c.arg < 0) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(c.nr), 0, 1));
      } else {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(c.nr), 0, 3));
        // The argument's low half (both architectures are little-endian).
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * c.arg)));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, c.mask, 0, 1));
      }
      f.push_back(fail);
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
      return;
    installed = true;
    fn();
  });
  t.join();
  return installed;
}

// Every way the C library renames a file.
inline std::vector<FailingCall> rename_calls() {
  std::vector<FailingCall> out;
#ifdef SYS_rename
  out.push_back({SYS_rename});
#endif
  out.push_back({SYS_renameat});
#ifdef SYS_renameat2
  out.push_back({SYS_renameat2});
#endif
  return out;
}

}  // namespace corvane_test

#define CORVANE_SKIP_WITHOUT_FILTER(ran) \
  if (!(ran)) GTEST_SKIP() << "no seccomp filter on this machine: the failing calls cannot be made to fail"
