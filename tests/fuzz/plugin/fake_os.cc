#include "fake_os.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "runtime/os/disk_os.h"
#include "runtime/os/os.h"

namespace {

std::string g_root;

void remove_root() {
  // With the error_code overload a failed removal is ignored instead of throwing out of an exit
  // handler.
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

class FakeOs : public pal::DiskOs {
 public:
  explicit FakeOs(std::string root) : root_(std::move(root)) {}
  std::int64_t now_ms() override { return 1767225600000; }
  void sleep_ms(std::uint32_t) override {}
  void start_thread(std::function<void()>) override {}  // nothing here starts threads
  std::string exe_dir() override { return root_; }
  std::string windows_dir() override { return root_; }
  std::string log_dir() override { return root_; }
  std::string data_dir() override { return root_; }
  std::string host_name() override { return "fuzz"; }
  int adapters(std::vector<pal::Adapter>& out) override {
    out.clear();
    return 0;
  }
  std::string link_mac() override { return ""; }
  int arp_table(std::vector<pal::ArpEntry>& out) override {
    out.clear();
    return 0;
  }
  std::uint32_t send_arp(std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t& len) override {
    len = 0;
    return 31;
  }
  int ping(const std::string&) override { return 1; }
  std::uint32_t ip_in_receives(std::uint32_t& value, std::uint32_t& last_error) override {
    value = 0;
    last_error = 0;
    return 0;
  }
  int connections(std::vector<pal::SocketEntry>& out) override {
    out.clear();
    return 0;
  }
  pal::ProcessResult run_process(const std::string&, const std::string&,
                                 std::uint32_t) override {
    pal::ProcessResult r;
    r.status = pal::RunStatus::failed_to_start;
    r.error = 2;
    return r;
  }
  pal::RegStatus reg_get(const std::string&, const std::string&, std::string&) override {
    return pal::RegStatus::absent;
  }
  bool reg_set(const std::string&, const std::string&, const std::string&) override { return false; }
  pal::RegStatus reg_delete(const std::string&, const std::string&) override {
    return pal::RegStatus::absent;
  }
  pal::RegStatus reg_list(const std::string&, std::vector<std::string>& names) override {
    names.clear();
    return pal::RegStatus::absent;
  }

 private:
  std::string root_;
};

}  // namespace

namespace fuzz {

void install_fake_os() {
  // The static's initialiser runs once, even with concurrent first callers.
  static const bool installed = [] {
    // A writable array, since mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/pal_fuzz_XXXXXX";
    g_root = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    // The fallback is the shared /tmp itself, which must not be deleted at exit.
    if (g_root != "/tmp") ::atexit(remove_root);
    pal::install_os(new FakeOs(g_root));
    return true;
  }();
  (void)installed;
}

}  // namespace fuzz
