// Shared set-up of the probe tests: the simulated world, a policy written straight into
// the record, and views of the recorder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/HIEUtil.h"
#include "policy/HPalGlobal.h"
#include "runtime/sim/sim_world.h"

namespace probe_test {

enum Net { kInternet = 1, kOthernet = 2, kDefine = 4, kSpecial = 8 };
enum Block { kCard = 1, kIp = 2, kNo = 3 };

struct Policy {
  bool enable = true;
  int net = 0;
  int block = kNo;
  int audit = 3;  // no incidents: the probes are observed through the monitor's effects
  int pop = 1;
  std::vector<std::string> default_host;
  std::vector<std::string> define_url;
  std::vector<std::string> special_ip;
  std::string pid = "P1";
};

// Short names for parameterised cases.
inline void PrintTo(const Policy& p, std::ostream* os) {
  *os << "enable=" << p.enable << " net=" << p.net << " block=" << p.block;
}

inline std::vector<HString> to_h(const std::vector<std::string>& v) {
  std::vector<HString> out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

inline std::vector<std::string> to_s(const std::vector<HString>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.get_str());
  return out;
}

// Writes the policy as the parser would: whole, under the record's lock.
inline void set_policy(const Policy& p) {
  HPalGlobal* g = HPalGlobal::ins();
  HIEUtil::RecMutexLock lock(g->m_mutex);
  g->mb_enable = p.enable;
  g->mi_net_type = p.net;
  g->mi_block_type = p.block;
  g->mi_audit_type = p.audit;
  g->mi_pop_type = p.pop;
  g->mvt_default_host = to_h(p.default_host);
  g->mvt_define_url = to_h(p.define_url);
  g->mvt_special_ip = to_h(p.special_ip);
  g->pid = HString(p.pid);
}

inline pal::sim::World& world() { return pal::sim::World::get(); }

inline std::vector<std::string> shared_log() { return world().log_texts("Quillfern"); }

inline int count_lines(const std::string& part) {
  auto lines = shared_log();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

inline std::vector<pal::sim::HostCall> calls(const std::string& name) {
  std::vector<pal::sim::HostCall> out;
  for (auto& c : world().host_calls())
    if (c.name == name) out.push_back(c);
  return out;
}

// One enforcement in the "no" kind: the monitor's evidence snapshot opens with this line.
inline int enforcements_no_kind() { return count_lines("Now the network adapter list size is "); }
// One release in the "ip" kind: the monitor makes the alarm kinds closable again.
inline int releases_ip_kind() { return static_cast<int>(calls("pmm_set_can_close").size()); }

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pal::sim::World::install();
    world().clear_records();
    t0_ = world().time_ms();
  }
  // Moves the clock to t0 + rel ms.
  void advance_to(std::int64_t rel) {
    std::int64_t now = world().time_ms() - t0_;
    ASSERT_LE(now, rel);
    if (rel > now) world().advance(rel - now);
    ASSERT_TRUE(world().settle());
  }
  std::int64_t t0_ = 0;
};

}  // namespace probe_test
