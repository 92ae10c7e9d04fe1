// The core's outbox and its delivery: each destination keeps its own position, an entry
// leaves only when every destination acknowledged it, ids and positions survive a restart,
// the bounds refuse rather than drop, a failing destination backs off, an idle one sleeps,
// and a core killed at any moment loses and repeats nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "runtime/agenthost/delivery/delivery.h"
#include "runtime/agenthost/delivery/outbox.h"
#include "runtime/agenthost/service/warn_spell.h"
#include "tests/support/child_process.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct TempDir {
  char path[64] = "/tmp/corvane-outbox-XXXXXX";
  // A folder that could not be made would fail every case for the wrong reason.
  TempDir() { EXPECT_NE(::mkdtemp(path), nullptr) << std::strerror(errno); }
  ~TempDir() {
    for (const char* f : {"/outbox.db", "/outbox.db-wal", "/outbox.db-shm", "/store.jsonl"})
      ::unlink((std::string(path) + f).c_str());
    ::rmdir(path);
  }
  std::string db() const { return std::string(path) + "/outbox.db"; }
};

corvane::OutboxEntry entry(const std::string& body, const std::string& kind = "incident") {
  corvane::OutboxEntry e;
  e.kind = kind;
  e.body = body;
  e.plug = "HostSecurity";
  e.cata = "UnauthAccess";
  return e;
}

std::vector<std::string> bodies(const std::vector<corvane::OutboxEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.body);
  return out;
}

TEST(Outbox, AnEntryLeavesOnlyWhenEveryDestinationAcknowledged) {
  TempDir d;
  corvane::Outbox box;
  ASSERT_TRUE(box.open(d.db(), {"a", "b"}, {}));
  std::vector<corvane::OutboxEntry> added;
  for (const char* b : {"1", "2", "3"}) {
    auto e = entry(b);
    ASSERT_TRUE(box.add(e));
    added.push_back(e);
  }
  std::vector<corvane::OutboxEntry> got, gone;
  ASSERT_TRUE(box.acknowledge("a", added[1].seq, &gone));
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(box.count(), 3);
  ASSERT_TRUE(box.next_for("a", 10, got));
  EXPECT_EQ(bodies(got), (std::vector<std::string>{"3"}));
  ASSERT_TRUE(box.next_for("b", 2, got));
  EXPECT_EQ(bodies(got), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(box.acknowledge("b", added[2].seq, &gone));
  EXPECT_EQ(bodies(gone), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(box.count(), 1);
  std::vector<corvane::DestinationState> st;
  ASSERT_TRUE(box.destinations(st));
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].pending, 1);
  EXPECT_EQ(st[1].pending, 0);
}

TEST(Outbox, IdsPositionsAndErrorsSurviveAReopen) {
  TempDir d;
  std::vector<std::string> ids;
  {
    corvane::Outbox box;
    ASSERT_TRUE(box.open(d.db(), {"a", "b"}, {}));
    for (const char* b : {"1", "2"}) {
      auto e = entry(b);
      ASSERT_TRUE(box.add(e));
      ids.push_back(e.id);
    }
    std::vector<corvane::OutboxEntry> got;
    ASSERT_TRUE(box.next_for("a", 1, got));
    ASSERT_TRUE(box.acknowledge("a", got[0].seq));
    ASSERT_TRUE(box.failed("b", 1000, "connection refused"));
  }
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_NE(ids[0], ids[1]);
  corvane::Outbox box;
  ASSERT_TRUE(box.open(d.db(), {"a", "b"}, {}));
  std::vector<corvane::OutboxEntry> got;
  ASSERT_TRUE(box.next_for("b", 10, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, ids[0]);
  EXPECT_EQ(got[1].id, ids[1]);
  ASSERT_TRUE(box.next_for("a", 10, got));
  EXPECT_EQ(bodies(got), (std::vector<std::string>{"2"}));
  std::vector<corvane::DestinationState> st;
  ASSERT_TRUE(box.destinations(st));
  EXPECT_EQ(st[1].last_error, "connection refused");
  EXPECT_EQ(st[1].failures, 1);
}

// A destination taken out of the configuration holds nothing back; one put in gets what is
// still kept.
TEST(Outbox, DestinationsRemovedAndAdded) {
  TempDir d;
  {
    corvane::Outbox box;
    ASSERT_TRUE(box.open(d.db(), {"a", "b"}, {}));
    for (const char* b : {"1", "2"}) {
      auto e = entry(b);
      ASSERT_TRUE(box.add(e));
    }
    std::vector<corvane::OutboxEntry> got;
    ASSERT_TRUE(box.next_for("a", 1, got));
    ASSERT_TRUE(box.acknowledge("a", got[0].seq));
  }
  corvane::Outbox box;
  ASSERT_TRUE(box.open(d.db(), {"a", "c"}, {}));
  EXPECT_EQ(box.count(), 1);
  std::vector<corvane::OutboxEntry> got;
  ASSERT_TRUE(box.next_for("c", 10, got));
  EXPECT_EQ(bodies(got), (std::vector<std::string>{"2"}));
}

// A server that sends only incidents and a journal that sends every kind: each one owes,
// and has delivered, only what it sends; an incident is undelivered while one of them owes it.
corvane::OutboxDestination incidents_only(const char* name) {
  return {name, [](const std::string& kind) { return kind == "incident"; }};
}

struct CountCase {
  const char* name;
  std::vector<const char*> kinds;  // added in this order
  int server_acked, journal_acked;  // index of the last entry acknowledged, -1 none
  std::int64_t server_pending, server_delivered, journal_pending, journal_delivered;
  std::int64_t undelivered_incidents;
  std::vector<std::string> first_waits_for;  // of the oldest entry still kept
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }
class OutboxCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(OutboxCounts, EachDestinationCountsOnlyWhatItSends) {
  const CountCase& c = GetParam();
  TempDir d;
  {
    corvane::Outbox box;
    ASSERT_TRUE(box.open(d.db(), {incidents_only("server"), "journal"}, {}));
    std::vector<std::int64_t> seqs;
    for (const char* k : c.kinds) {
      auto e = entry("x", k);
      ASSERT_TRUE(box.add(e));
      seqs.push_back(e.seq);
    }
    for (auto [dest, last] : {std::pair<const char*, int>{"server", c.server_acked}, {"journal", c.journal_acked}}) {
      if (last >= 0) {
        ASSERT_TRUE(box.acknowledge(dest, seqs[static_cast<size_t>(last)]));
      }
    }
  }
  // As status reads it: another process, without the destinations at hand.
  corvane::Outbox box;
  ASSERT_TRUE(box.open_read(d.db()));
  std::vector<corvane::DestinationState> st;
  ASSERT_TRUE(box.destinations(st));
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].name, "journal");
  EXPECT_EQ(st[1].pending, c.server_pending) << "server";
  EXPECT_EQ(st[1].delivered, c.server_delivered) << "server";
  EXPECT_EQ(st[0].pending, c.journal_pending) << "journal";
  EXPECT_EQ(st[0].delivered, c.journal_delivered) << "journal";
  EXPECT_EQ(box.waiting("incident"), c.undelivered_incidents);
  std::vector<std::pair<corvane::OutboxEntry, std::vector<std::string>>> rows;
  ASSERT_TRUE(box.pending(rows));
  if (c.first_waits_for.empty()) {
    EXPECT_TRUE(rows.empty());
  } else {
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].second, c.first_waits_for);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboxCounts,
    ::testing::Values(
        CountCase{"NothingAcknowledged", {"incident", "alarm", "block-begun", "incident"}, -1, -1, 2, 0, 4, 0, 2,
                  {"journal", "server"}},
        CountCase{"ServerPassedTheEventsUnsent", {"incident", "alarm", "block-begun", "incident"}, 2, -1, 1, 1, 4, 0, 2,
                  {"journal"}},
        CountCase{"JournalHasEverythingServerNothing", {"incident", "alarm", "incident"}, -1, 2, 2, 0, 0, 3, 2,
                  {"server"}},
        // The alarm waits for the server's position only: it is owed to nobody.
        CountCase{"AnAlarmBehindAnOwedIncident", {"incident", "alarm"}, -1, 1, 1, 0, 0, 2, 1, {"server"}},
        CountCase{"EventsOnly", {"alarm", "checkin"}, -1, -1, 0, 0, 2, 0, 0, {"journal"}},
        CountCase{"EverythingAcknowledged", {"incident", "alarm", "incident"}, 2, 2, 0, 2, 0, 3, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a destination sends is asked again at each start: the kinds already kept are counted
// by this version's answers.
TEST(Outbox, AReopenAsksEachDestinationAgain) {
  TempDir d;
  {
    corvane::Outbox box;
    ASSERT_TRUE(box.open(d.db(), {"server"}, {}));
    for (const char* k : {"incident", "alarm"}) {
      auto e = entry("x", k);
      ASSERT_TRUE(box.add(e));
    }
    std::vector<corvane::DestinationState> st;
    ASSERT_TRUE(box.destinations(st));
    EXPECT_EQ(st[0].pending, 2);
  }
  corvane::Outbox box;
  ASSERT_TRUE(box.open(d.db(), {incidents_only("server")}, {}));
  std::vector<corvane::DestinationState> st;
  ASSERT_TRUE(box.destinations(st));
  EXPECT_EQ(st[0].pending, 1);
}

// An outbox written by the agent before it kept kinds and spells: read as it was (every kind
// owed, failing since the last failure), then taken over by an agent that opens it.
TEST(Outbox, AnOlderAgentsOutboxIsReadAndTakenOver) {
  TempDir d;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(d.db().c_str(), &db), SQLITE_OK);
    const char* old =
        "CREATE TABLE entries (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,"
        " received_ms INTEGER NOT NULL, plug TEXT NOT NULL, cata TEXT NOT NULL, body TEXT NOT NULL,"
        " bytes INTEGER NOT NULL);"
        "CREATE TABLE destinations (name TEXT PRIMARY KEY, acked_seq INTEGER NOT NULL,"
        " failures INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '',"
        " last_error_ms INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO entries (id, kind, received_ms, plug, cata, body, bytes) VALUES"
        " ('a', 'incident', 1, '', '', '{}', 2), ('b', 'alarm', 2, '', '', '{}', 2);"
        "INSERT INTO destinations VALUES ('server', 0, 3, 'connection refused', 7000)";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  {
    corvane::Outbox box;
    ASSERT_TRUE(box.open_read(d.db()));
    std::vector<corvane::DestinationState> st;
    ASSERT_TRUE(box.destinations(st));
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].pending, 2);
    EXPECT_EQ(st[0].failing_since_ms, 7000);
    EXPECT_EQ(st[0].failures, 3);
    EXPECT_EQ(box.waiting("incident"), 1);
  }
  corvane::Outbox box;
  ASSERT_TRUE(box.open(d.db(), {incidents_only("server")}, {}));
  ASSERT_TRUE(box.failed("server", 9000, "connection refused"));
  std::vector<corvane::DestinationState> st;
  ASSERT_TRUE(box.destinations(st));
  EXPECT_EQ(st[0].pending, 1);
  EXPECT_EQ(st[0].failures, 4);
  EXPECT_EQ(st[0].failing_since_ms, 9000) << "a spell of unknown start begins at the first failure seen";
  std::vector<corvane::OutboxEntry> got;
  ASSERT_TRUE(box.next_for("server", 10, got));
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(box.acknowledge("server", got[1].seq));
  ASSERT_TRUE(box.destinations(st));
  EXPECT_EQ(st[0].delivered, 1);
  EXPECT_EQ(box.count(), 0);
}

// A spell of failures is told from its first failure, with every attempt counted; a success
// ends it, and the next failure starts another.
TEST(Outbox, AFailingSpellKeepsItsFirstFailureAndCountsItsAttempts) {
  struct Step {
    const char* what;  // "fail" or "ack"
    std::int64_t at_ms;
    std::int64_t failures, since_ms, last_ms;
  };
  const Step steps[] = {
      {"fail", 1000, 1, 1000, 1000}, {"fail", 3000, 2, 1000, 3000}, {"fail", 7000, 3, 1000, 7000},
      {"ack", 0, 0, 0, 7000},        {"fail", 9000, 1, 9000, 9000},
  };
  TempDir d;
  corvane::Outbox box;
  ASSERT_TRUE(box.open(d.db(), {"server"}, {}));
  auto e = entry("1");
  ASSERT_TRUE(box.add(e));
  for (const Step& s : steps) {
    if (std::string(s.what) == "fail") {
      ASSERT_TRUE(box.failed("server", s.at_ms, "refused at " + std::to_string(s.at_ms)));
    } else {
      ASSERT_TRUE(box.acknowledge("server", e.seq));
    }
    std::vector<corvane::DestinationState> st;
    ASSERT_TRUE(box.destinations(st));
    EXPECT_EQ(st[0].failures, s.failures) << s.what << " " << s.at_ms;
    EXPECT_EQ(st[0].failing_since_ms, s.since_ms) << s.what << " " << s.at_ms;
    EXPECT_EQ(st[0].last_error_ms, s.last_ms) << s.what << " " << s.at_ms;
  }
}

// The delivery and status paths cost the same whatever the outbox holds: no query of theirs
// walks the rows that hold the bodies (a range of positions, or the index of kinds, only).
TEST(Outbox, NoQueryOfDeliveryOrStatusReadsTheBodies) {
  TempDir d;
  corvane::Outbox box;
  ASSERT_TRUE(box.open(d.db(), {incidents_only("server"), "journal"}, {}));
  for (const char* k : {"incident", "alarm", "incident"}) {
    auto e = entry(std::string(5000, 'x'), k);
    ASSERT_TRUE(box.add(e));
  }
  const auto plans = box.query_plans();
  ASSERT_FALSE(plans.empty());
  for (const auto& p : plans) {
    ASSERT_EQ(p.plan.find("cannot be prepared"), std::string::npos) << p.sql << "\n" << p.plan;
    std::istringstream lines(p.plan);
    for (std::string l; std::getline(lines, l);) {
      const bool entries = l.find(" e ") != std::string::npos || l.ends_with(" e") || l.find("entries") != std::string::npos;
      if (!entries) continue;
      // A full walk of the rows never; a count over all of them only through the index.
      EXPECT_FALSE(l.rfind("SCAN", 0) == 0 && l.find("COVERING INDEX") == std::string::npos) << p.sql << "\n" << p.plan;
      if (p.counts_all) {
        EXPECT_NE(l.find("COVERING INDEX"), std::string::npos) << p.sql << "\n" << p.plan;
      }
    }
  }
}

struct BoundCase {
  const char* name;
  corvane::OutboxLimits limits;
  size_t body_bytes;
  int taken;  // of five
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
class OutboxBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(OutboxBound, RefusesWhatWouldPassTheBound) {
  TempDir d;
  corvane::Outbox box;
  ASSERT_TRUE(box.open(d.db(), {"a"}, GetParam().limits));
  int taken = 0;
  std::string why;
  for (int i = 0; i < 5; ++i) {
    auto e = entry(std::string(GetParam().body_bytes, 'x'));
    if (box.add(e, &why)) ++taken;
  }
  EXPECT_EQ(taken, GetParam().taken);
  EXPECT_EQ(box.count(), GetParam().taken);
  if (taken < 5) {
    EXPECT_NE(why.find("full"), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboxBound,
                         ::testing::Values(BoundCase{"count", {3, 1 << 20}, 10, 3},
                                           BoundCase{"bytes", {100, 3 * 1000 + 100}, 1000 - 24, 3},
                                           BoundCase{"roomy", {100, 1 << 20}, 1000, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A destination that fails its first attempts, records what it got and when it was tried.
class FakeSink : public corvane::ReportSink {
 public:
  FakeSink(std::string name, int failures, int delay_ms = 0)
      : m_name(std::move(name)), m_failures(failures), m_delay_ms(delay_ms) {}
  std::string name() const override { return m_name; }
  size_t deliver(const std::vector<corvane::OutboxEntry>& batch, std::string* why) override {
    if (m_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(m_delay_ms));
    std::lock_guard<std::mutex> lk(mu);
    tries.push_back(clock_type::now());
    if (m_failures > 0) {
      --m_failures;
      *why = "down";
      return 0;
    }
    for (const auto& e : batch) got.push_back(e.body);
    return batch.size();
  }
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<clock_type::time_point> tries;

 private:
  std::string m_name;
  int m_failures, m_delay_ms;
};

template <typename F>
bool until(int ms, F cond) {
  const auto end = clock_type::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (clock_type::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Voluntary context switches of this process's threads whose name starts with prefix.
long switches_of(const std::string& prefix) {
  long total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* de = ::readdir(dir)) {
    if (de->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + de->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm.rfind(prefix, 0) != 0) continue;
    std::ifstream st(base + "/status");
    for (std::string line; std::getline(st, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
  }
  ::closedir(dir);
  return total;
}

struct DeliveryRig {
  TempDir d;
  corvane::Outbox box;
  std::vector<FakeSink*> sinks;
  std::vector<std::string> removed;
  std::vector<std::string> said;  // the log's lines, "warn: " or "log: " first
  std::mutex mu;
  std::unique_ptr<corvane::Delivery> delivery;

  void start(std::vector<std::unique_ptr<FakeSink>> list, corvane::RetryTimes retry = {50, 400}) {
    std::vector<corvane::OutboxDestination> names;
    std::vector<std::unique_ptr<corvane::ReportSink>> owned;
    for (auto& s : list) {
      const FakeSink* p = s.get();
      names.emplace_back(s->name(), [p](const std::string& kind) { return p->takes(kind); });
      sinks.push_back(s.get());
      owned.push_back(std::move(s));
    }
    ASSERT_TRUE(box.open(d.db(), names, {}));
    delivery = std::make_unique<corvane::Delivery>(
        box, std::move(owned), retry,
        [this](const std::string& l) {
          std::lock_guard<std::mutex> lk(mu);
          said.push_back("log: " + l);
        },
        [this](const std::string& l) {
          std::lock_guard<std::mutex> lk(mu);
          said.push_back("warn: " + l);
        },
        [this](const std::vector<corvane::OutboxEntry>& gone) {
          std::lock_guard<std::mutex> lk(mu);
          for (const auto& e : gone) removed.push_back(e.body);
        },
        wall_ms);
    delivery->start();
  }
  void add(const std::string& body) {
    auto e = entry(body);
    ASSERT_TRUE(box.add(e));
    delivery->wake();
  }
  size_t got(int i) {
    std::lock_guard<std::mutex> lk(sinks[i]->mu);
    return sinks[i]->got.size();
  }
};

TEST(Delivery, ADownDestinationBacksOffThenGetsEverythingOnceInOrder) {
  for (const bool jitter : {false, true}) {
    DeliveryRig rig;
    std::vector<std::unique_ptr<FakeSink>> list;
    list.push_back(std::make_unique<FakeSink>("flaky", 3));
    rig.start(std::move(list), {50, 400, jitter});
    for (const char* b : {"1", "2", "3"}) rig.add(b);
    ASSERT_TRUE(until(5000, [&] { return rig.got(0) == 3; }));
    rig.delivery->stop();
    FakeSink& s = *rig.sinks[0];
    EXPECT_EQ(s.got, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(rig.removed, (std::vector<std::string>{"1", "2", "3"}));
    // Said once as it began to fail and once as it delivered again, not at every try.
    EXPECT_EQ(rig.said, (std::vector<std::string>{"warn: report destination flaky: not delivered, retrying: down",
                                                  "log: report destination flaky: delivering again, after 3 failures"}));
    ASSERT_EQ(s.tries.size(), 4u);
    auto gap = [&](int i) { return std::chrono::duration_cast<std::chrono::milliseconds>(s.tries[i + 1] - s.tries[i]).count(); };
    // Steps of 50, 100, 200 ms, each pause within [0.5, 1.5] of its step with jitter, give
    // or take the scheduler.
    for (int i = 0; i < 3; ++i) {
      const long step = 50L << i;
      EXPECT_GE(gap(i), (jitter ? step / 2 : step) - 5) << i << " jitter " << jitter;
      if (jitter) {
        EXPECT_LE(gap(i), step * 3 / 2 + 60) << i;
      }
    }
  }
}

// A spell of failures is said once, again when its reason changes (not its figures), and its
// end once with the count.
TEST(Delivery, AWarningIsSaidOnceASpell) {
  corvane::WarnSpell spell;
  struct Step {
    const char* reason;  // nullptr: a success
    bool said;
    const char* notice;
  };
  for (const Step& s : {Step{nullptr, false, ""}, Step{"the outbox is full (10 entries, 4096 bytes)", true, nullptr},
                        Step{"the outbox is full (10 entries, 5120 bytes)", false, nullptr},
                        Step{"database or disk is full", true, nullptr}, Step{nullptr, false, "x again, after 3 failures"},
                        Step{nullptr, false, ""}, Step{"the outbox is full (1 entries, 1 bytes)", true, nullptr},
                        Step{nullptr, false, "x again, after 1 failure"}}) {
    if (s.reason) {
      EXPECT_EQ(spell.failed(s.reason), s.said) << s.reason;
    } else {
      EXPECT_EQ(spell.succeeded("x"), s.notice);
    }
  }
}

// Each pause is drawn evenly from [0.5, 1.5] of its step: bounds at the ends of the draw,
// and an even spread over many draws (so a fleet's retries do not bunch up).
TEST(Delivery, RetryPausesAreSpreadEvenlyAroundTheirStep) {
  struct Case {
    std::int64_t step;
    double draw;
    std::int64_t lo, hi;
  };
  for (const Case& c : {Case{1000, 0.0, 500, 500}, Case{1000, 0.5, 1000, 1000}, Case{1000, 0.999999, 1499, 1499},
                        Case{1000, 1.0, 1499, 1499}, Case{1000, -1.0, 500, 500}, Case{300000, 0.25, 225000, 225000},
                        Case{1, 0.9, 0, 1}}) {
    const std::int64_t p = corvane::retry_pause_ms(c.step, true, c.draw);
    EXPECT_GE(p, c.lo) << c.step << " " << c.draw;
    EXPECT_LE(p, c.hi) << c.step << " " << c.draw;
    EXPECT_EQ(corvane::retry_pause_ms(c.step, false, c.draw), c.step);
  }
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  constexpr int kDraws = 20000, kBuckets = 10;
  int buckets[kBuckets] = {};
  double sum = 0;
  for (int i = 0; i < kDraws; ++i) {
    const std::int64_t p = corvane::retry_pause_ms(8000, true, draw(rng));
    ASSERT_GE(p, 4000);
    ASSERT_LT(p, 12000);
    sum += static_cast<double>(p);
    ++buckets[(p - 4000) * kBuckets / 8000];
  }
  EXPECT_NEAR(sum / kDraws, 8000, 80);
  for (int b : buckets) EXPECT_NEAR(b, kDraws / kBuckets, kDraws / kBuckets / 10) << "not even";
}

// The server seen again while an attempt still waits out its time: the retry asked for
// then is not lost, the next attempt comes at once rather than after the back-off.
TEST(Delivery, ARetryAskedForDuringAnAttemptIsNotLost) {
  DeliveryRig rig;
  std::vector<std::unique_ptr<FakeSink>> list;
  list.push_back(std::make_unique<FakeSink>("server", 1, 300));
  rig.start(std::move(list), {5000, 5000});
  rig.add("1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first attempt is under way
  rig.delivery->retry_now();
  EXPECT_TRUE(until(2500, [&] { return rig.got(0) == 1; })) << "the retry waited for the back-off";
  rig.delivery->stop();
}

TEST(Delivery, ASlowDestinationHoldsBackOnlyItself) {
  DeliveryRig rig;
  std::vector<std::unique_ptr<FakeSink>> list;
  list.push_back(std::make_unique<FakeSink>("slow", 0, 1500));
  list.push_back(std::make_unique<FakeSink>("quick", 0));
  rig.start(std::move(list));
  for (const char* b : {"1", "2", "3"}) rig.add(b);
  EXPECT_TRUE(until(1000, [&] { return rig.got(1) == 3; })) << "the quick destination waited for the slow one";
  EXPECT_EQ(rig.got(0), 0u);
  EXPECT_EQ(rig.box.count(), 3) << "entries left before the slow destination acknowledged them";
  rig.delivery->stop();
}

// Idle, a destination's thread sleeps until an entry comes: no wake-ups of its own.
TEST(Delivery, AnIdleDestinationDoesNotWakeUp) {
  DeliveryRig rig;
  std::vector<std::unique_ptr<FakeSink>> list;
  list.push_back(std::make_unique<FakeSink>("idle", 0));
  rig.start(std::move(list));
  rig.add("1");
  ASSERT_TRUE(until(2000, [&] { return rig.got(0) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = switches_of("out:idle");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(switches_of("out:idle") - before, 1);
  rig.delivery->stop();
}

#ifdef CORVANE_OUTBOX_FEEDER
// The core killed with SIGKILL at random moments, also while reports are being handed over,
// and the server down part of the time: every report the core took arrives, in order, once
// by its id; a report sent again after a kill keeps its id (the server counts the repeat).
TEST(OutboxKill, EveryTakenReportArrivesOnceByIdInOrder) {
  TempDir d;
  const std::string store = std::string(d.path) + "/store.jsonl";
  int port = 0;
  ::close(corvane_test::loopback_socket(false, port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  corvane_test::Child server;
  auto start_server = [&] {
    ASSERT_TRUE(server.start({"/usr/bin/python3", CORVANE_MGMT_SERVER, "--bind", "127.0.0.1", "--port",
                              std::to_string(port), "--store", store, "--delay-ms", "30"}));
    ASSERT_EQ(server.first_line(10000).rfind("listening on ", 0), 0u);
  };
  start_server();
  std::mt19937 rng(20261225);
  constexpr int kLast = 60;
  int next = 1;
  std::vector<int> taken;
  for (int round = 0; next <= kLast; ++round) {
    if (round == 2) server.stop();  // a stretch with the destination down
    if (round == 4) start_server();
    corvane_test::Child feeder;
    ASSERT_TRUE(feeder.start({CORVANE_OUTBOX_FEEDER, d.path, url, std::to_string(next), std::to_string(kLast)}));
    // Killed after a random number of handovers: mid-handover and mid-delivery alike.
    const int want = std::uniform_int_distribution<int>(3, 15)(rng);
    for (int i = 0; i < want && next <= kLast; ++i) {
      const std::string line = feeder.first_line(10000);
      ASSERT_EQ(line.rfind("taken ", 0), 0u) << "round " << round << ": " << line;
      const int n = std::stoi(line.substr(6));
      ASSERT_EQ(n, next);
      taken.push_back(n);
      ++next;
    }
    ::kill(feeder.pid(), SIGKILL);
    feeder.stop();
  }
  if (server.pid() < 0) start_server();
  corvane_test::Child last;
  ASSERT_TRUE(last.start({CORVANE_OUTBOX_FEEDER, d.path, url, "1", "0"}));
  EXPECT_EQ(last.first_line(30000), "drained");
  last.stop();

  std::ifstream in(store);
  std::vector<std::string> evidence;
  std::set<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(ids.insert(j["report_id"].get<std::string>()).second) << "stored twice: " << line;
    evidence.push_back(j["records"][0]["evidence"].get<std::string>());
  }
  // The one in the middle of its handover when killed may be offered again as a new report;
  // nothing taken is missing, and what arrived is in order.
  std::vector<int> got;
  for (const auto& e : evidence) got.push_back(std::stoi(e.substr(1)));
  std::vector<int> unique_got;
  for (int n : got)
    if (unique_got.empty() || unique_got.back() != n) unique_got.push_back(n);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(unique_got, taken);
  std::string stats = corvane_test::run_program({"/usr/bin/curl", "-s", url + "/stats"}).out;
  std::fprintf(stderr, "server: %s\n", stats.c_str());
}
#endif

}  // namespace
