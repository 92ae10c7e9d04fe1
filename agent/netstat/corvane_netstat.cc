// Prints the machine's TCP and UDP sockets, one line each:
//   TCP 10.0.0.2:51000 -> 10.0.0.1:443 ESTAB
// IPv6 addresses are written in brackets so that the port stays readable.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/os/linux/linux_internal.h"

namespace {

std::string endpoint(const std::string& ip, unsigned port) {
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  bool count_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0) {
      count_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--count]\n", argv[0]);
      return 2;
    }
  }
  std::vector<pal::SocketEntry> list;
  int rc = pal::linux_os::list_sockets(list);
  if (rc != 0) std::fprintf(stderr, "corvane-netstat: socket table incomplete: %s\n", std::strerror(rc));
  if (count_only) {
    std::printf("%zu\n", list.size());
  } else {
    std::string out;
    for (const pal::SocketEntry& e : list) {
      out += e.proto;
      out += ' ';
      out += endpoint(e.local_ip, e.local_port);
      out += " -> ";
      out += endpoint(e.remote_ip, e.remote_port);
      out += ' ';
      out += e.state;
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return rc == 0 ? 0 : 1;
}
