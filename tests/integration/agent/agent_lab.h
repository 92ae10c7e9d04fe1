// A lab for the real agent, plug-in and device tool: a client namespace A (the agent's)
// and a peer namespace B that the policy names as a host the client may not reach, joined
// by veth with lab addresses. The test thread enters A only after the guard has checked
// that it is not the machine's own namespace; the agent started from it runs in A, so
// every link the device tool takes down and every IP drop is A's.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/integration/agent/netns_fixture.h"

namespace corvane_test {

class AgentLab : public NetnsPair {
 protected:
  static constexpr const char* kAddrA = "198.18.78.1";
  static constexpr const char* kAddrB = "198.18.78.2";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes network namespaces and runs the agent";
    make_pair("pa", kAddrA, kAddrB);
    if (IsSkipped() || HasFatalFailure()) return;

    char tmpl[] = "/tmp/corvane-lab-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    config = m_dir + "/agent.toml";
    log = m_dir + "/log/corvane-agent.log";
    // The device tool is run from the agent folder, as the plug-in names it.
    std::filesystem::create_directories(m_dir + "/agent");
    ::chmod((m_dir + "/agent").c_str(), 0700);
    std::filesystem::copy_file(CORVANE_TORVANE, m_dir + "/agent/Torvane");
    ::chmod((m_dir + "/agent/Torvane").c_str(), 0700);
    // The agent loads only a plug-in in root-only folders, whatever the build tree's modes.
    plugin = m_dir + "/agent/libvtpl050Palisade.so";
    std::filesystem::copy_file(CORVANE_PLUGIN, plugin);
    ::chmod(plugin.c_str(), 0700);
  }

  void TearDown() override {
    agent.stop();
    NetnsPair::TearDown();
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // The configuration with the real plug-in and one policy text; no management server.
  // tables: more of the configuration ("[server]" and the like).
  void write_config(const std::string& policy_text, const std::string& tables = "") {
    const std::string d = m_dir;
    const std::string t = "plugin = \"" + plugin + "\"\nheartbeat_seconds = 2\n" +
                          "[folders]\nexe_dir = \"" + d + "/agent\"\nwindows_dir = \"" + d + "/win\"\nlog_dir = \"" +
                          d + "/log\"\ndata_dir = \"" + d + "/data\"\nregistry_path = \"" + d +
                          "/reg/registry.db\"\n" + tables + "[[policy]]\nid = \"lab\"\nfunctions = [32768]\ntypes = [3]\n" +
                          "settings = { 32768 = \"" + policy_text + "\" }\n";
    std::ofstream(config) << t;
    ::chmod(config.c_str(), 0600);
  }

  // The agent in namespace A (refused anywhere else); wrapper: a command that runs it.
  bool start_agent(const std::vector<std::string>& wrapper = {}) {
    if (!in_test_netns()) return false;
    std::vector<std::string> argv = wrapper;
    for (const char* a : {CORVANE_AGENT, "--config", config.c_str(), "run"}) argv.push_back(a);
    return agent.start(argv);
  }
  const std::string& dir() const { return m_dir; }

  RunResult reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CORVANE_REG, "--config", config};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }
  bool marker_present() { return reg({"get", "SOFTWARE\\PavonixAppSys\\CorvaneAgent", "snm_findnc"}).exit_code == 0; }

  std::string agent_log() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t count_in_log(const std::string& text) const {
    const std::string l = agent_log();
    size_t n = 0;
    for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }
  // Waits (bounded) until the agent's log holds the text at least n times.
  bool wait_log(const std::string& text, size_t n, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      if (count_in_log(text) >= n) return true;
      ::usleep(100000);
    }
    return false;
  }

  // The peer's end of the link, in namespace B: down, the client reaches nothing.
  bool peer_link(bool up) { return ip({"-n", m_b, "link", "set", "vb", up ? "up" : "down"}); }

  std::string config, log, plugin;
  Child agent;

 private:
  std::string m_dir;
};

}  // namespace corvane_test
