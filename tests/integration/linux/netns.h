// Network namespaces for the backend's tests: made per test, torn down always, and code run
// inside them in a child process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lab {

// Runs a program (no shell) and collects its standard output; nullopt when it could not
// be run, did not end within timeout_ms (then it is killed) or exited non-zero.
std::optional<std::string> run(const std::vector<std::string>& argv, unsigned timeout_ms = 20000);

// A forked child that entered a namespace and runs fn there; its result is fn's text.
class Child {
 public:
  Child(const std::string& ns, std::function<std::string()> fn);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // fn's result; nullopt when the child failed or did not finish in time (then it is killed).
  std::optional<std::string> wait(unsigned timeout_ms = 60000);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

inline std::optional<std::string> in_ns(const std::string& ns, std::function<std::string()> fn,
                                        unsigned timeout_ms = 60000) {
  return Child(ns, std::move(fn)).wait(timeout_ms);
}

// Holds many sockets open in the calling namespace, spread over helper processes so that no
// process needs more descriptors than its limit allows. open_one(i) opens the i-th socket
// (and keeps it open) in a helper; the sockets live until the farm is destroyed.
class SocketFarm {
 public:
  SocketFarm() = default;
  ~SocketFarm();
  SocketFarm(const SocketFarm&) = delete;
  SocketFarm& operator=(const SocketFarm&) = delete;
  // How many of the count opens succeeded.
  int start(int count, int per_process, const std::function<bool(int)>& open_one);

 private:
  std::vector<pid_t> pids_;
  int release_fd_ = -1;
};

// The namespaces of one test. Every name is unique to the process; all are removed by the
// destructor, also when the test failed.
class Lab {
 public:
  Lab() = default;
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Why namespaces cannot be made here (not root, no ip netns); empty when they can.
  static std::string unavailable();

  // Makes a namespace; returns its name, empty on failure.
  std::string add(const std::string& role);
  // "ip -n ns args...": refused unless ns is one of ours and not the machine's own.
  bool ip(const std::string& ns, const std::vector<std::string>& args);

 private:
  std::vector<std::string> names_;
};

// True when the calling process is in a network namespace other than the machine's own.
bool in_own_namespace();

}  // namespace lab
