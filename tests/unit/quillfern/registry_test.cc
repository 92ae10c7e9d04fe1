/*
 * Checks that text written through HRegConfigMgr and HRegEdit comes back unchanged, and how
 * missing, damaged and unreadable values are reported. The manager answers from a copy in memory
 * where it has one, so the tests go round it through WorldView: they plant or change a value
 * there, then read through the manager to see which of the two answered. A flagged value is stored
 * encoded behind a qf1: prefix, an unflagged one as it is. The simulated registry is shared by the
 * tests, which keep apart by building value names from the running test's name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/HRegistry.h"
#include "tests/unit/quillfern/world_view.h"

namespace {

using qftest::WorldView;

const char kKey[] = "SOFTWARE\\PavonixAppSys\\CorvaneAgent";

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without a key path the manager refuses both set and get, as
    // FailedWriteIsReportedAndNotRemembered shows.
    cfg.mstr_key_path = HString(kKey);
    cfg.mb_local_machine = true;
    // The instance outlives a single test, so a failure switch left on would make later writes
    // fail.
    os().reg_set_fails = false;
  }
  WorldView& os() { return WorldView::get(); }
  // A value name of this test alone, so that tests in one process do not meet.
  std::string name(const std::string& base) {
    return base + "_" + testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Looks at the registry directly, past the manager's copy. The marker keeps a missing value
  // apart from one stored as an empty string.
  std::string stored(const std::string& n) {
    std::string v;
    return os().reg_peek(kKey, n, v) ? v : "(absent)";
  }
  // GoogleTest builds a new fixture object for each test, so each one starts with a new manager.
  HRegConfigMgr cfg;
};

// The last row is plain text that happens to start with the prefix: stored and read without the
// flag, it must stay as it is.
TEST_F(RegistryTest, RoundTripWithAndWithoutTheFlag) {
  struct Case {
    const char* value;
    bool flag;
  } cases[] = {
      {"AA:BB:CC:DD:EE:FF", true}, {"AA:BB:CC:DD:EE:FF", false}, {"", true},
      {"", false}, {"h\xC3\xA9 \xF0\x9F\x98\x80", true}, {"qf1:looks encoded", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.flag ? " flagged" : " plain"));
    const std::string n = name("v" + std::to_string(i++));
    ASSERT_EQ(cfg.set(HString(n), HString(c.value), c.flag), 0);
    if (c.flag) {
      EXPECT_EQ(stored(n).rfind("qf1:", 0), 0u);
      // The original text must not be visible in what is stored. Searching for an empty value
      // would match at position 0, so a byte that the stored form does not contain is searched for
      // instead.
      EXPECT_EQ(stored(n).find(c.value[0] ? c.value : "\x01"), std::string::npos);
    } else {
      EXPECT_EQ(stored(n), c.value);
    }
    // The old content shows that get overwrites its output, also when the value is empty.
    HString back(u"stale");
    EXPECT_EQ(cfg.get(HString(n), back, c.flag), 0);  // from the in-memory copy
    EXPECT_EQ(back.get_str(), c.value);
    HRegConfigMgr fresh;  // from the registry itself
    fresh.mstr_key_path = HString(kKey);
    HString again(u"stale");
    EXPECT_EQ(fresh.get(HString(n), again, c.flag), 0);
    EXPECT_EQ(again.get_str(), c.value);
  }
}

// The flag is not recorded with the value: a reader that leaves it out gets the encoded text and a
// success result. HRegEdit does no decoding either, so both plain reads agree.
TEST_F(RegistryTest, PlainReadOfAFlaggedValueShowsTheStoredText) {
  const std::string n = name("mac");
  ASSERT_EQ(cfg.set(HString(n), HString(u"AA:BB"), true), 0);
  HString plain;
  EXPECT_EQ(cfg.get(HString(n), plain, false), 0);
  EXPECT_EQ(plain.get_str(), stored(n));
  EXPECT_NE(plain.get_str(), "AA:BB");
  HRegEdit reg;
  ASSERT_TRUE(reg.OpenDir(HString(kKey), false, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS_RW));
  HString direct;
  ASSERT_TRUE(reg.GetStr(HString(n), direct));
  EXPECT_EQ(direct, plain);
}

// Decoding is strict about the text after the prefix: QUE6Qk lacks its final padding and QU=6 has
// padding in the middle, so both fail. The prefix alone is a valid empty value.
TEST_F(RegistryTest, FlaggedReadOfStoredTexts) {
  struct Case {
    const char* stored;
    int result;  // 0 found
    const char* value;
  } cases[] = {
      {"AA:BB", 0, "AA:BB"},              // written without the prefix: as it is
      {"qf1:QUE6QkI=", 0, "AA:BB"},
      {"qf1:", 0, ""},
      {"qf1:!!!!", -1, ""},               // damaged: empty, not garbage
      {"qf1:QUE6Qk", -1, ""},
      {"qf1:QU=6", -1, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string n = name("s" + std::to_string(i++));
    // Planted past the manager under a name not used before, so get has no copy to answer from and
    // must decode.
    os().reg_put(kKey, n, c.stored);
    HString v(u"stale");
    int r = cfg.get(HString(n), v, true);
    // Compares success with failure only; the -1 in the table stands for any nonzero result.
    EXPECT_EQ(r == 0, c.result == 0);
    EXPECT_EQ(v.get_str(), c.value);
  }
}

TEST_F(RegistryTest, MissingValueReadsEmpty) {
  HString v(u"stale");
  EXPECT_NE(cfg.get(HString(name("absent")), v, true), 0);
  EXPECT_TRUE(v.empty());
  v = HString(u"stale");
  EXPECT_NE(cfg.get(HString(name("absent")), v, false), 0);
  EXPECT_TRUE(v.empty());
  // Absence is not remembered: a value written later is seen.
  os().reg_put(kKey, name("absent"), "now");
  EXPECT_EQ(cfg.get(HString(name("absent")), v, false), 0);
  EXPECT_EQ(v.get_str(), "now");
}

TEST_F(RegistryTest, DelMemDropsOnlyTheCopy) {
  const std::string a = name("a"), b = name("b");
  ASSERT_EQ(cfg.set(HString(a), HString(u"1"), false), 0);
  ASSERT_EQ(cfg.set(HString(b), HString(u"1"), false), 0);
  os().reg_put(kKey, a, "2");  // changed behind the store's back
  os().reg_put(kKey, b, "2");
  HString v;
  // Still 1, from the copy that set left behind, although the registry already holds 2.
  cfg.get(HString(a), v, false);
  EXPECT_EQ(v.get_str(), "1");
  EXPECT_EQ(cfg.del_mem(HString(a)), 0);
  EXPECT_EQ(stored(a), "2");  // the registry is untouched
  cfg.get(HString(a), v, false);
  EXPECT_EQ(v.get_str(), "2");
  cfg.get(HString(b), v, false);
  EXPECT_EQ(v.get_str(), "1");  // the other name keeps its copy
  // Deleted in the registry: after del_mem the value reads empty.
  pal::sim::World::get().reg_delete(kKey, a);
  // The copy has to go again, since the reads above may have left a new one that would hide the
  // deletion.
  cfg.del_mem(HString(a));
  EXPECT_NE(cfg.get(HString(a), v, false), 0);
  EXPECT_TRUE(v.empty());
}

// An unreadable store is neither a value nor its absence, and nothing of it is remembered.
TEST_F(RegistryTest, UnreadableStoreIsAnErrorAndNotRemembered) {
  auto& w = pal::sim::World::get();
  const std::string n = name("u");
  os().reg_put(kKey, n, "there");
  // Fails one read of this one value; the next read gets through.
  w.faults().add({.call = "reg_get", .when = pal::sim::FaultOs::registry_at(kKey, n), .times = 1});
  HString v(u"stale");
  EXPECT_EQ(HRegConfigMgr::kStoreError, cfg.get(HString(n), v, false));
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(0, cfg.get(HString(n), v, false));  // asked again, not taken from a copy
  EXPECT_EQ("there", v.get_str());

  HRegEdit edit;
  ASSERT_TRUE(edit.OpenDir(HString(kKey), false, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS_RW));
  // With no count given, this fault holds for the read, delete and write below until clear_call
  // takes it away.
  w.faults().add({.call = "reg_*", .when = pal::sim::FaultOs::registry_at(kKey, n)});
  EXPECT_FALSE(edit.GetStr(HString(n), v));
  EXPECT_TRUE(edit.StoreFailed());
  EXPECT_FALSE(edit.DeleteValue(HString(n)));
  EXPECT_TRUE(edit.StoreFailed());
  EXPECT_FALSE(edit.SetStr(HString(n), HString(u"x")));
  EXPECT_TRUE(edit.StoreFailed());
  w.faults().clear_call("reg_*");
  EXPECT_FALSE(edit.GetStr(HString(name("never")), v));
  // StoreFailed speaks of the latest call: the failures above no longer show once a call has
  // reached the store.
  EXPECT_FALSE(edit.StoreFailed());  // plainly absent
  EXPECT_TRUE(edit.GetStr(HString(n), v));
  EXPECT_EQ("there", v.get_str());
}

TEST_F(RegistryTest, FailedWriteIsReportedAndNotRemembered) {
  const std::string n = name("f");
  // With an older value in place, a wrongly remembered write would show as "new" in the read
  // below.
  os().reg_put(kKey, n, "old");
  os().reg_set_fails = true;
  EXPECT_NE(cfg.set(HString(n), HString(u"new"), false), 0);
  os().reg_set_fails = false;
  HString v;
  EXPECT_EQ(cfg.get(HString(n), v, false), 0);
  EXPECT_EQ(v.get_str(), "old");
  HRegConfigMgr no_key;
  EXPECT_NE(no_key.set(HString(n), HString(u"x"), false), 0);
  EXPECT_NE(no_key.get(HString(n), v, false), 0);
}

TEST_F(RegistryTest, EncodedFormRoundTrips) {
  // Lengths of 0 to 4 bytes go through each padding case: "a" leaves two padding signs, "ab" one,
  // "abc" none.
  for (const char* plain : {"", "a", "ab", "abc", "abcd", "h\xC3\xA9llo", "\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(plain);
    HString enc = HRegConfigMgr::encode(HString(plain));
    EXPECT_TRUE(enc.is_begin_by(HString(u"qf1:"), true));
    HString back;
    EXPECT_TRUE(HRegConfigMgr::decode(enc, back));
    EXPECT_EQ(back.get_str(), plain);
  }
  // The first three bytes, AA:, give QUE6; the remaining BB gives QkI and one padding sign.
  EXPECT_EQ(HRegConfigMgr::encode(HString(u"AA:BB")).get_str(), "qf1:QUE6QkI=");
}

TEST_F(RegistryTest, RegEditForwardsUnderTheLocalMachineOnly) {
  HRegEdit reg;
  HString v(u"keep");
  EXPECT_FALSE(reg.GetStr(HString(u"x"), v));  // not open
  EXPECT_FALSE(reg.OpenDir(HString(kKey), true, HKEY(0x80000001u), KEY_ALL_ACCESS_RW));
  // The refused OpenDir leaves the object closed, so writing fails as well.
  EXPECT_FALSE(reg.SetStr(HString(u"x"), HString(u"y")));
  // A subkey of its own, because ListValues below must find nothing but the two values written
  // here.
  const std::string key = std::string(kKey) + "\\" + name("k");
  ASSERT_TRUE(reg.OpenDir(HString(key), true, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS_RW));
  EXPECT_TRUE(reg.SetStr(HString(u"snm_findnc"), HString(u"1")));
  EXPECT_TRUE(reg.SetStr(HString(u"a"), HString(u"2")));
  std::vector<HString> names;
  EXPECT_TRUE(reg.ListValues(names));
  // The names come back sorted, not in the order of writing: snm_findnc was written first.
  EXPECT_EQ(names, (std::vector<HString>{HString(u"a"), HString(u"snm_findnc")}));
  EXPECT_TRUE(reg.GetStr(HString(u"snm_findnc"), v));
  EXPECT_EQ(v.get_str(), "1");
  EXPECT_TRUE(reg.DeleteValue(HString(u"snm_findnc")));
  EXPECT_FALSE(reg.GetStr(HString(u"snm_findnc"), v));
  EXPECT_FALSE(reg.DeleteValue(HString(u"snm_findnc")));
  reg.Close();
  // The value "a" is still stored; it is the closed key that makes this read fail.
  EXPECT_FALSE(reg.GetStr(HString(u"a"), v));
}

}  // namespace
