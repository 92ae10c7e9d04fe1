// Shared set-up of the monitor's tests: the simulated world, an office network, a policy,
// and readers of the recorder that strip the parts a test does not care about.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HDataCenter.h"
#include "policy/HPalGlobal.h"
#include "runtime/sim/sim_world.h"

namespace montest {

inline const std::string kKey = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";
inline const std::string kLocalMac = "02:00:00:00:00:01";
inline const std::string kGateMac = "02:00:00:00:00:AA";
inline const std::string kOtherGateMac = "02:00:00:00:00:BB";
inline const std::string kLocalIp = "198.18.0.2";
inline const std::string kGateIp = "198.18.0.1";
inline const std::string kAlarmMsg = "Unauthorized network access";
inline const std::string kTitle = "Security alarm";
inline const std::string kNotice = "Network restored";
inline const std::string kPid = "P-7";

inline pal::sim::World& world() { return pal::sim::World::get(); }
inline HSuperNetoutMgr* mgr() { return HSuperNetoutMgr::ins(); }

inline pal::Adapter adapter(const std::string& name, const std::string& mac, const std::string& ip,
                            const std::string& gw) {
  pal::Adapter a;
  a.name = name;
  a.desc = name + " adapter";
  a.mac = mac;
  a.up = true;
  if (!ip.empty()) a.ips.push_back({ip, "255.255.255.0"});
  if (!gw.empty()) a.gateways.push_back({gw, ""});
  return a;
}

// The office: one adapter behind the office gateway, which the ARP table knows.
inline void office_network() {
  world().set_adapters({adapter("eth0", kLocalMac, kLocalIp, kGateIp)});
  world().set_link_mac(kLocalMac);
  world().set_arp_table({{kGateIp, kGateMac, "eth0", false}});
}

// Lines of the shared log written by the monitor at a given source line, head stripped.
inline std::vector<std::string> lines_at(int line, const char* module = "HSuperNetoutMgr") {
  const std::string head = "[2][" + std::string(module) + ":" + std::to_string(line) + "] ";
  std::vector<std::string> out;
  for (const auto& t : world().log_texts("Quillfern")) {
    if (t.rfind(head, 0) == 0) out.push_back(t.substr(head.size()));
  }
  return out;
}

// Every shared-log line of a module, head kept.
inline std::vector<std::string> module_lines(const char* module = "HSuperNetoutMgr") {
  const std::string tag = std::string("][") + module + ":";
  std::vector<std::string> out;
  for (const auto& t : world().log_texts("Quillfern")) {
    if (t.find(tag) != std::string::npos) out.push_back(t);
  }
  return out;
}

// NetOut lines with their "[time]" head stripped.
inline std::vector<std::string> netout_msgs() {
  std::vector<std::string> out;
  for (const auto& t : world().log_texts("NetOut")) {
    const auto close = t.find(']');
    out.push_back(close == std::string::npos ? t : t.substr(close + 1));
  }
  return out;
}

inline std::vector<pal::sim::HostCall> calls(const std::string& name = "") {
  std::vector<pal::sim::HostCall> out;
  for (auto& c : world().host_calls()) {
    if (name.empty() || c.name == name) out.push_back(c);
  }
  return out;
}

// Host calls as "name(arg,arg,...)", the form the tables below are written in.
inline std::vector<std::string> call_texts() {
  std::vector<std::string> out;
  for (const auto& c : world().host_calls()) {
    if (c.name == "report_void_to_core") continue;
    std::string s = c.name + "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) s += (i ? "," : "") + c.args[i];
    out.push_back(s + ")");
  }
  return out;
}

inline std::vector<pal::sim::ProcessRun> runs_of(const std::string& cmd) {
  std::vector<pal::sim::ProcessRun> out;
  for (auto& r : world().process_runs()) {
    if (r.cmd_line == cmd) out.push_back(r);
  }
  return out;
}

inline int count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

inline const std::string kDisableCmd = "Torvane.exe disable \"class=net\"";
inline const std::string kEnableCmd = "Torvane.exe enable \"class=net\"";

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pal::sim::World::install();
    world().set_language_text(800, kTitle);
    world().set_language_text(801, kNotice);
    world().set_alarm_msg(kPid, kAlarmMsg);
    world().set_program("Torvane.exe", pal::sim::ProgramScript{});
  }

  static void set_policy(const std::string& text) {
    ASSERT_EQ(0, HPalGlobal::ins()->set_policy(HString(text), HString(kPid)));
  }
  // The manager as the entry point prepares it, so that incidents reach the core.
  static void init_audit() {
    HPalGlobal::ins()->m_audit_mgr.init(HString("HostSecurity"), HString("UnauthAccess"),
                                        HString("arc_file\\his_una_outnet"), 173, 500);
  }
};

}  // namespace montest
