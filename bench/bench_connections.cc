// The connection-table snapshot against `ss -tuna` on the same namespace, at 1,000, 10,000
// and 100,000 sockets. Prints the median time of each and the ratio ours / ss.
// Needs root: the sockets live in a network namespace made for the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/os/linux/linux_internal.h"
#include "tests/integration/linux/netns.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Half TCP listeners, half bound UDP sockets, on 127.0.k.1 so that ports never run out.
bool open_one(int i) {
  bool tcp = i % 2 == 0;
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int slot = i / 2;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(10000 + slot % 50000));
  a.sin_addr.s_addr = htonl((127u << 24) | (static_cast<unsigned>(slot / 50000) << 8) | 1u);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (tcp && listen(fd, 1) != 0)) {
    close(fd);
    return false;
  }
  return true;
}

std::string measure(int count, int rounds) {
  lab::SocketFarm farm;
  int opened = farm.start(count, 10000, open_one);
  if (opened != count) return "error: opened only " + std::to_string(opened);
  std::vector<double> ours, ss;
  std::size_t listed = 0, ss_lines = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock_type::now();
    std::vector<pal::SocketEntry> list;
    if (pal::linux_os::list_sockets(list) != 0) return "error: snapshot failed";
    ours.push_back(ms_since(t0));
    listed = list.size();

    t0 = clock_type::now();
    auto out = lab::run({"ss", "-tuna"}, 120000);
    ss.push_back(ms_since(t0));
    if (!out) return "error: ss failed";
    ss_lines = static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n'));
  }
  char buf[256];
  std::snprintf(buf, sizeof(buf), "%7d sockets: ours %8.2f ms (%zu listed), ss -tuna %8.2f ms (%zu lines), ratio %.2f",
                count, median(ours), listed, median(ss), ss_lines ? ss_lines - 1 : 0,
                median(ours) / median(ss));
  return buf;
}

}  // namespace

int main() {
  std::string why = lab::Lab::unavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_connections: %s\n", why.c_str());
    return 2;
  }
  int worst = 0;
  const std::pair<int, int> sizes[] = {{1000, 21}, {10000, 11}, {100000, 5}};
  for (const auto& [count, rounds] : sizes) {
    lab::Lab lab;
    std::string ns = lab.add("bench");
    if (ns.empty() || !lab.ip(ns, {"link", "set", "lo", "up"})) {
      std::fprintf(stderr, "bench_connections: cannot make a namespace\n");
      return 2;
    }
    int c = count, r = rounds;
    auto line = lab::in_ns(ns, [c, r] { return measure(c, r); }, 600000);
    std::printf("%s\n", line ? line->c_str() : "error: the measuring child failed");
    std::fflush(stdout);
    if (!line || line->rfind("error", 0) == 0) worst = 1;
  }
  return worst;
}
