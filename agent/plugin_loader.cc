/*
 * Loads the plug-in library from a sealed copy in memory instead of from its file. The entry by
 * path and the entry by open descriptor both lead to load_image, which copies the bytes, seals
 * them, has check_plugin_image look at the ELF structure and then lets load_from call dlopen and
 * find the exports. A loaded Plugin keeps the copy's descriptor, which plugin_file_differs later
 * compares with a file. On failure these steps return false with a text in why, and out stays as
 * it was.
 */
#include "agent/plugin_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // kernels from 6.3 on: the copy is meant to be mapped executable
#endif

namespace corvane {

namespace {

// Larger than any plug-in build; a bound on what is copied into memory.
constexpr off_t kMaxImage = 512 * 1024 * 1024;

bool load_from(const std::string& path, const std::string& shown, Plugin& out, std::string& why);
bool load_image(int fd, const std::string& shown, Plugin& out, std::string& why);

// pread leaves the descriptor's own position alone, so a caller's fd is not moved. Reaching the
// end of the file before n bytes counts as failure.
bool read_all(int fd, off_t at, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t got = ::pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Writes at the descriptor's current position, so successive calls append. A write of 0 bytes is a
// failure, or the loop might never end.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The ELF header of the agent itself: the plug-in must be of the same machine and kind.
const ElfW(Ehdr) * own_header() {
  // Read once, on the first call, and kept for the life of the process. If it cannot be read the
  // result is null, and check_plugin_image then leaves out the comparison of byte order and
  // machine.
  static ElfW(Ehdr) h{};
  static const bool ok = [] {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const bool r = fd >= 0 && read_all(fd, 0, &h, sizeof h);
    if (fd >= 0) ::close(fd);
    return r;
  }();
  return ok ? &h : nullptr;
}

// a + b <= limit, without overflow.
bool within(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

}  // namespace

// Checks only the structure that loading relies on, running none of the image's code. On failure
// why gets the end of a sentence ("is not an ELF file"), which load_image puts after the plug-in's
// name.
bool check_plugin_image(const unsigned char* data, std::size_t size, std::string& why) {
  ElfW(Ehdr) h{};
  if (size < sizeof h || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
    why = "is not an ELF file";
    return false;
  }
  std::memcpy(&h, data, sizeof h);
  const ElfW(Ehdr)* own = own_header();
  // The class is compared with the pointer size, so this part of the test holds even without the
  // agent's own header.
  if (h.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      (own && (h.e_ident[EI_DATA] != own->e_ident[EI_DATA] || h.e_machine != own->e_machine))) {
    why = "is not a library for this machine";
    return false;
  }
  if (h.e_type != ET_DYN) {
    why = "is not a shared library (ELF type " + std::to_string(h.e_type) + ")";
    return false;
  }
  // The loop below steps by sizeof ph, so the entry size must be exactly that, and the whole table
  // must lie in the image or the memcpy would read past its end.
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(ElfW(Phdr)) ||
      !within(h.e_phoff, static_cast<std::uint64_t>(h.e_phnum) * sizeof(ElfW(Phdr)), size)) {
    why = "is cut short or damaged: its program headers are not within the file";
    return false;
  }
  int loads = 0;
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    ElfW(Phdr) ph{};
    std::memcpy(&ph, data + h.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC) continue;
    loads += ph.p_type == PT_LOAD;
    // A segment at offset 4096 with 8192 bytes in a file of 10000 fails, as only 5904 bytes follow
    // the offset; the message says it ends at byte 12288. A loaded segment may be larger in memory
    // than in the file, the rest being zeros, but not smaller.
    if (!within(ph.p_offset, ph.p_filesz, size) || (ph.p_type == PT_LOAD && ph.p_filesz > ph.p_memsz)) {
      why = "is cut short or damaged: its segment " + std::to_string(i) + " ends at byte " +
            std::to_string(static_cast<std::uint64_t>(ph.p_offset) + ph.p_filesz) + " of a file of " +
            std::to_string(size) + " bytes";
      return false;
    }
  }
  if (!loads) {
    why = "has nothing to load";
    return false;
  }
  // At the end of the file: a copy cut short by a few bytes loses these first.
  if (h.e_shnum && !within(h.e_shoff, static_cast<std::uint64_t>(h.e_shnum) * h.e_shentsize, size)) {
    why = "is cut short or damaged: its section headers are not within the file";
    return false;
  }
  return true;
}

// The path must be absolute so that the result does not depend on the current folder. stat follows
// symbolic links, so type and mode are those of the target.
bool load_plugin(const std::string& path, Plugin& out, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "plug-in path \"" + path + "\" is not absolute";
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = "plug-in " + path + ": " + std::strerror(errno);
    return false;
  }
  // Tested before the open, because opening a FIFO for reading can block.
  if (!S_ISREG(st.st_mode)) {
    why = "plug-in " + path + " is not a regular file";
    return false;
  }
  // Code that others may rewrite is never loaded into a root process.
  if (::geteuid() == 0 && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = "plug-in " + path + " is writable by group or others";
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "plug-in " + path + ": " + std::strerror(errno);
    return false;
  }
  // load_image works on its own copy, so this descriptor can be closed whether or not the load
  // succeeded.
  const bool ok = load_image(fd, path, out, why);
  ::close(fd);
  return ok;
}

// The descriptor stays the caller's to close; shown_path serves only the messages.
bool load_plugin_fd(int fd, const std::string& shown_path, Plugin& out, std::string& why) {
  return load_image(fd, shown_path, out, why);
}

// Without a kept copy there is nothing to compare, and the answer is false. Once there is one, any
// failure to stat or read counts as a difference.
bool plugin_file_differs(const Plugin& running, int fd) {
  if (running.image_fd < 0) return false;
  struct stat a {}, b {};
  if (::fstat(running.image_fd, &a) != 0 || ::fstat(fd, &b) != 0) return true;
  if (a.st_size != b.st_size) return true;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (off_t at = 0; at < a.st_size;) {
    // Blocks of 64 KiB, the last one shorter: 150000 bytes are compared as 65536, 65536 and 18928.
    const std::size_t n = static_cast<std::size_t>(a.st_size - at < off_t(x.size()) ? a.st_size - at : off_t(x.size()));
    if (!read_all(running.image_fd, at, x.data(), n) || !read_all(fd, at, y.data(), n)) return true;
    if (std::memcmp(x.data(), y.data(), n) != 0) return true;
    at += static_cast<off_t>(n);
  }
  return false;
}

namespace {

// Copies the file into a sealed memfd, checks the copy, and loads it: the checked bytes are
// the bytes that run, and nobody can change them afterwards, not even through the path.
bool load_image(int fd, const std::string& shown, Plugin& out, std::string& why) {
  const std::string who = "plug-in " + shown;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = who + ": " + std::strerror(errno);
    return false;
  }
  // Refuses an oversized file before anything is copied; the copy loop applies the bound again,
  // since the file may grow after fstat.
  if (st.st_size > kMaxImage) {
    why = who + " is larger than any plug-in (" + std::to_string(st.st_size) + " bytes)";
    return false;
  }
  int mfd = ::memfd_create("vtpl-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  // A kernel that does not know MFD_EXEC answers EINVAL, so the call is repeated without it.
  if (mfd < 0 && errno == EINVAL) mfd = ::memfd_create("vtpl-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) {
    why = who + " cannot be copied into memory: " + std::strerror(errno);
    return false;
  }
  std::vector<char> buf(1 << 16);
  off_t copied = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), copied);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || copied + n > kMaxImage || (n > 0 && !write_all(mfd, buf.data(), static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
    if (n == 0) break;
    copied += n;
  }
  // The seals come after the last write, which F_SEAL_WRITE would refuse, and before the check, so
  // that the bytes cannot change between check and load.
  if (!ok || ::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    why = who + " cannot be copied into memory: " + std::strerror(errno);
    ::close(mfd);
    return false;
  }
  // mmap refuses a length of 0, so an empty file is not mapped and keeps the preset fault "is
  // empty".
  void* map = copied > 0 ? ::mmap(nullptr, static_cast<std::size_t>(copied), PROT_READ, MAP_PRIVATE, mfd, 0) : nullptr;
  std::string fault = "is empty";
  const bool sound = map && map != MAP_FAILED &&
                     check_plugin_image(static_cast<const unsigned char*>(map), static_cast<std::size_t>(copied), fault);
  if (map && map != MAP_FAILED) ::munmap(map, static_cast<std::size_t>(copied));
  if (!sound) {
    why = who + " " + fault;
    ::close(mfd);
    return false;
  }
  // dlopen takes a path, not a descriptor; this one names the sealed copy, while shown keeps the
  // real path for messages.
  if (!load_from("/proc/self/fd/" + std::to_string(mfd), shown, out, why)) {
    ::close(mfd);
    return false;
  }
  // Set only after load_from, which overwrites the whole of out. The descriptor now belongs to the
  // Plugin and stays open for plugin_file_differs.
  out.image_fd = mfd;
  return true;
}

bool load_from(const std::string& path, const std::string& shown, Plugin& out, std::string& why) {
  // dlopen runs the library's constructors, so the image check must come first. RTLD_NOW makes an
  // unresolved function fail here instead of at its first call; RTLD_LOCAL keeps the plug-in's
  // symbols from resolving those of libraries loaded later.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    why = "plug-in " + shown + " cannot be loaded: " + (e ? e : "unknown error");
    return false;
  }
  Plugin p;
  p.handle = h;
  struct Want {
    const char* name;
    void** slot;
  } wants[] = {
      {"vtplInit", reinterpret_cast<void**>(&p.init)},
      {"vtplInit2", reinterpret_cast<void**>(&p.init2)},
      {"vtplHeartbeat", reinterpret_cast<void**>(&p.heartbeat)},
      {"vtplSetConfig", reinterpret_cast<void**>(&p.set_config)},
      {"vtplUninstall", reinterpret_cast<void**>(&p.uninstall)},
  };
  // Every name is looked up before giving up, so the message lists all the missing exports, as in
  // "vtplInit, vtplHeartbeat".
  std::string missing;
  for (auto& w : wants) {
    *w.slot = ::dlsym(h, w.name);
    if (!*w.slot) missing += (missing.empty() ? "" : ", ") + std::string(w.name);
  }
  if (!missing.empty()) {
    why = "plug-in " + shown + " lacks the export(s) " + missing;
    ::dlclose(h);
    return false;
  }
  // p was filled locally, so a library lacking an export never leaves out with pointers into code
  // already unloaded.
  out = p;
  return true;
}

}  // namespace

}  // namespace corvane
