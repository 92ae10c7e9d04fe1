/*
 * Checks how a policy text becomes the state of an HPalGlobal record, and that this state can be
 * read while it changes. The shared table drives a parse over an already filled record, so that
 * leftovers of the earlier policy would show. Further tests compare the log line of an accepted
 * parse, the fresh state, the default hosts and the joining of lists. The last group holds the
 * record's mutex from outside or runs readers beside a writer, to show which values need the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "policy/HPalGlobal.h"
#include "tests/unit/policy/policy_cases.h"
#include "runtime/sim/sim_world.h"

namespace {

using Strings = std::vector<std::string>;

Strings narrow(const std::vector<HString>& v) {
  Strings out;
  for (const HString& s : v) out.push_back(s.get_str());
  return out;
}

// The message part of the shared log lines of the given module.
Strings module_lines(const std::string& module) {
  Strings out;
  const std::string head = "[2][" + module + ":";
  for (const std::string& t : pal::sim::World::get().log_texts("Quillfern")) {
    if (t.rfind(head, 0) != 0) continue;
    // The first "] " is the one behind the source line number, because the brackets before it are
    // followed directly by another bracket.
    const auto end = t.find("] ");
    out.push_back(end == std::string::npos ? t : t.substr(end + 2));
  }
  return out;
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pal::sim::World::install();
    pal::sim::World::get().clear_records();
  }
};

using ParseCase = policy_cases::Case;

class ParseTest : public PolicyTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTest, CodeAndRecord) {
  const ParseCase& c = GetParam();
  HPalGlobal rec;
  // This policy sets 1, 2, 2, 2, unlike the reset values 0, 3, 3, 1, so a refusal that left the
  // old values in place would fail below.
  ASSERT_EQ(0, rec.set_policy(HString("net=internet,block=ip,audit=yes_try,pop=repeat"), HString("P0")));
  EXPECT_EQ(c.code, rec.set_policy(HString(c.text), HString("P1")));
  EXPECT_EQ(c.enable, rec.mb_enable.load());
  // A refusal resets the values and the lists but leaves the pid of the last accepted policy.
  EXPECT_EQ(c.code == 0 ? "P1" : "P0", rec.get_pid().get_str());
  EXPECT_EQ(c.net, rec.mi_net_type);
  EXPECT_EQ(c.block, rec.mi_block_type.load());
  EXPECT_EQ(c.audit, rec.mi_audit_type.load());
  EXPECT_EQ(c.pop, rec.mi_pop_type.load());
  EXPECT_EQ(c.define, narrow(rec.mvt_define_url));
  EXPECT_EQ(c.special, narrow(rec.mvt_special_ip));
  EXPECT_EQ(15u, rec.mvt_default_host.size());
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseTest, ::testing::ValuesIn(policy_cases::all()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PolicyTest, AcceptedParseLogsOneExactLineAndRejectedNone) {
  HPalGlobal rec;
  ASSERT_EQ(0, rec.set_policy(HString("net=othernet,block=card,audit=no,pop=once"), HString("P")));
  ASSERT_EQ(0, rec.set_policy(HString("net=internet,net=define:a;b,block=ip,audit=yes_later,pop=always"),
                              HString("Q")));
  // An empty pid is accepted and logged as nothing between "pid:" and the comma.
  ASSERT_EQ(0, rec.set_policy(HString("net=special:10.1.1.1;h2,block=no,audit=yes_try,pop=repeat"),
                              HString("")));
  // Pop is missing, so this call is refused and must add no fourth line to the log.
  ASSERT_EQ(-4, rec.set_policy(HString("net=internet,block=ip,audit=no"), HString("R")));
  EXPECT_EQ((Strings{
                "mb_enable:true,pid:P, mi_net_type:2,mi_block_type:1,mi_audit_type:3,mi_pop_type:1,"
                "mvt_define_url:,mvt_special_ip:",
                "mb_enable:true,pid:Q, mi_net_type:5,mi_block_type:2,mi_audit_type:1,mi_pop_type:3,"
                "mvt_define_url:a;b,mvt_special_ip:",
                "mb_enable:true,pid:, mi_net_type:8,mi_block_type:3,mi_audit_type:2,mi_pop_type:2,"
                "mvt_define_url:,mvt_special_ip:10.1.1.1;h2",
            }),
            module_lines("HPalGlobal"));
  // The refused call has reset the values; the pid is empty because the last accepted policy had
  // an empty one, and "R" was never stored.
  EXPECT_EQ("mb_enable:false,pid:, mi_net_type:0,mi_block_type:3,mi_audit_type:3,mi_pop_type:1,"
            "mvt_define_url:,mvt_special_ip:",
            rec.to_str().get_str());
}

TEST_F(PolicyTest, FreshRecord) {
  HPalGlobal rec;
  EXPECT_FALSE(rec.mb_enable.load());
  EXPECT_TRUE(rec.pid.empty());
  EXPECT_EQ(0, rec.mi_net_type);
  // Before the first parse these three are 0, which is outside the range 1 to 3 that a parse
  // leaves, even a refused one.
  EXPECT_EQ(0, rec.mi_block_type.load());
  EXPECT_EQ(0, rec.mi_audit_type.load());
  EXPECT_EQ(0, rec.mi_pop_type.load());
  EXPECT_FALSE(rec.m_audit_mgr.b_init);
  EXPECT_EQ(-1, rec.m_audit_mgr.report(nullptr));
}

TEST_F(PolicyTest, DefaultProbeHostsInOrder) {
  HPalGlobal rec;
  const Strings hosts = narrow(rec.mvt_default_host);
  ASSERT_EQ(15u, hosts.size());
  EXPECT_EQ("www.baidu.com", hosts[0]);
  EXPECT_EQ("8.8.8.8", hosts[1]);
  EXPECT_EQ("www.google.com", hosts[2]);
  EXPECT_EQ("www.github.com", hosts[14]);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_FALSE(hosts[i].empty());
    EXPECT_EQ(std::string::npos, hosts[i].find_first_of(",; "));
    if (i != 1) {
      EXPECT_EQ(0u, hosts[i].rfind("www.", 0)) << hosts[i];
    }
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(hosts[i], hosts[j]);
  }
  // A policy with its own define list must leave the default hosts as they are.
  ASSERT_EQ(0, rec.set_policy(HString("net=define:a,block=no,audit=no,pop=once"), HString("P")));
  EXPECT_EQ(hosts, narrow(rec.mvt_default_host));
}

TEST_F(PolicyTest, JoinBySep) {
  struct Case {
    Strings items;
    const char* sep;
    const char* joined;
  };
  // Empty items keep their place, so "a", "" and "c" give "a;;c", while a single empty item gives
  // an empty text without a separator.
  const Case cases[] = {
      {{}, ";", ""},          {{"a"}, ";", "a"},           {{"a", "b"}, ";", "a;b"},
      {{"a", "", "c"}, ";", "a;;c"}, {{"x", "y"}, ", ", "x, y"}, {{"a", "b"}, "", "ab"},
      {{""}, ";", ""},
  };
  for (const Case& c : cases) {
    std::vector<HString> items;
    for (const std::string& s : c.items) items.emplace_back(s);
    EXPECT_EQ(c.joined, join_by_sep(items, HString(c.sep)).get_str()) << c.joined;
  }
}

TEST_F(PolicyTest, GetPidWaitsForTheLock) {
  HPalGlobal rec;
  ASSERT_EQ(0, rec.set_policy(HString("net=internet,block=ip,audit=no,pop=once"), HString("P7")));
  rec.m_mutex.lock();
  // launch::async forces a second thread. A deferred call would run only inside get(), and
  // wait_for would report deferred instead of a timeout.
  auto pid = std::async(std::launch::async, [&rec] { return rec.get_pid().get_str(); });
  EXPECT_EQ(std::future_status::timeout, pid.wait_for(std::chrono::milliseconds(50)));
  rec.m_mutex.unlock();
  EXPECT_EQ("P7", pid.get());
}

TEST_F(PolicyTest, SetPolicyHoldsTheLockForTheWholeParse) {
  HPalGlobal rec;
  rec.m_mutex.lock();
  auto code = std::async(std::launch::async, [&rec] {
    return rec.set_policy(HString("net=internet,block=ip,audit=no,pop=once"), HString("P"));
  });
  EXPECT_EQ(std::future_status::timeout, code.wait_for(std::chrono::milliseconds(50)));
  // Still the 0 of a fresh record: the parser waits before it resets anything, as a reset would
  // already show 3 here.
  EXPECT_EQ(0, rec.mi_block_type.load());
  rec.m_mutex.unlock();
  EXPECT_EQ(0, code.get());
  EXPECT_EQ(2, rec.mi_block_type.load());
}

// Readers on other threads while the policy changes: the single values are read without
// the lock, pid and the lists under it. Run under the thread sanitizer.
TEST_F(PolicyTest, ConcurrentParseAndReaders) {
  HPalGlobal rec;
  // The first text fills define with two entries, the second fills special with three, and the
  // third is refused for its missing keys, so the readers also meet the reset state.
  const char* texts[] = {"net=internet,net=define:a;b,block=ip,audit=yes_try,pop=repeat",
                         "net=special:s1;s2;s3,block=card,audit=no,pop=always", "net=internet"};
  // Needed before the readers start, since the zeros of a fresh record would count as bad in the
  // range check.
  ASSERT_EQ(0, rec.set_policy(HString(texts[1]), HString("init")));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int block = rec.mi_block_type.load();
        const int audit = rec.mi_audit_type.load();
        const int pop = rec.mi_pop_type.load();
        (void)rec.mb_enable.load();
        if (block < 1 || block > 3 || audit < 1 || audit > 3 || pop < 1 || pop > 3) ++bad;
        const std::string pid = rec.get_pid().get_str();
        if (pid != "A" && pid != "B" && pid != "init") ++bad;
        // Held to the end of the pass, so the lists and the net bits are read from the same
        // policy. Separate locks could pair the define bit of one policy with the emptied list of
        // the next.
        HIEUtil::RecMutexLock lock(rec.m_mutex);
        if (!rec.mvt_define_url.empty() && rec.mvt_define_url.size() != 2) ++bad;
        if (!rec.mvt_special_ip.empty() && rec.mvt_special_ip.size() != 3) ++bad;
        if ((rec.mi_net_type & 4) != 0 && rec.mvt_define_url.empty()) ++bad;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // The results are ignored because the third text is meant to fail. Texts repeat after three
    // steps and pids after two, so each pairing is tried within six.
    rec.set_policy(HString(texts[i % 3]), HString(i % 2 ? "A" : "B"));
  }
  // The readers loop until this is set, so it must come before the joins.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
