#include "runtime/agenthost/delivery/outbox.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/os/portable_fs.h"

namespace corvane {

namespace {

// A prepared statement that finalizes itself; values are bound, never pasted into SQL.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) st = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st); }
  explicit operator bool() const { return st != nullptr; }
  void bind(int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st, i, v); }
  int step() { return sqlite3_step(st); }
  std::int64_t i64(int col) { return sqlite3_column_int64(st, col); }
  std::string text(int col) {
    const unsigned char* p = sqlite3_column_text(st, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)))
             : std::string();
  }
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE,"
    " kind TEXT NOT NULL,"
    " received_ms INTEGER NOT NULL,"
    " plug TEXT NOT NULL,"
    " cata TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " bytes INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS destinations ("
    " name TEXT PRIMARY KEY,"
    " acked_seq INTEGER NOT NULL,"
    " failures INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " last_error_ms INTEGER NOT NULL DEFAULT 0,"
    " delivered INTEGER NOT NULL DEFAULT 0,"
    " failing_since_ms INTEGER NOT NULL DEFAULT 0);"
    // Whether a destination sends entries of a kind; a kind without a row counts as sent.
    "CREATE TABLE IF NOT EXISTS destination_kinds ("
    " name TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " takes INTEGER NOT NULL,"
    " PRIMARY KEY (name, kind));"
    // What the delivery and status paths count (by kind and position, with the sizes) is
    // read from here, never from the rows that hold the bodies.
    "CREATE INDEX IF NOT EXISTS entries_by_kind ON entries (kind, seq, bytes)";

// Columns that outboxes of older agents lack, added when the agent opens one.
constexpr const char* kAddedColumns[][2] = {{"delivered", "INTEGER NOT NULL DEFAULT 0"},
                                            {"failing_since_ms", "INTEGER NOT NULL DEFAULT 0"}};

constexpr const char* kColumns = "seq, id, kind, received_ms, plug, cata, body";

// What every destination has acknowledged leaves.
constexpr const char* kPrunable = "seq <= (SELECT MIN(acked_seq) FROM destinations)";

// Synced at every commit: a report the core took survives a power cut. The write-ahead file
// keeps up to a checkpoint's worth allocated (rewriting it in place spares each sync a change
// of the file's size), and is checkpointed (on_commit) before it outgrows a small disk: the
// room of a small file system goes to the outbox's data, not to its journal.
constexpr const char* kPragmas =
    "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
    " PRAGMA journal_size_limit=1114112;";

// Free pages past this many go back to the file system once the entries that held them left
// (outboxes made by this version; older ones keep their size).
constexpr std::int64_t kFreePagesKept = 8;

// A checkpoint at this many pages of write-ahead journal, or sooner when the disk has less
// than four times the journal left: a checkpoint may grow the database by as much as the
// journal, and what stays is the journal's file.
constexpr int kCheckpointPages = 256;

bool read_entries(Stmt& st, std::vector<OutboxEntry>& out) {
  if (!st) return false;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    OutboxEntry e;
    e.seq = st.i64(0);
    e.id = st.text(1);
    e.kind = st.text(2);
    e.received_ms = st.i64(3);
    e.plug = st.text(4);
    e.cata = st.text(5);
    e.body = st.text(6);
    out.push_back(std::move(e));
  }
  return rc == SQLITE_DONE;
}

}  // namespace

std::string new_report_id() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  char out[33];
  for (size_t i = 0; i < sizeof b; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
  return std::string(out, 32);
}

Outbox::~Outbox() {
  if (m_db) sqlite3_close(m_db);
}

bool Outbox::exec(const char* sql, std::string* why) {
  char* err = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  if (why) *why = err ? err : sqlite3_errmsg(m_db);
  sqlite3_free(err);
  return false;
}

bool Outbox::open_read(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (m_db) return true;
  if (::access(path.c_str(), F_OK) != 0) {
    if (why) *why = path + " does not exist";
    return false;
  }
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    if (why) *why = m_db ? sqlite3_errmsg(m_db) : "cannot open " + path;
    sqlite3_close(m_db);
    m_db = nullptr;
    return false;
  }
  sqlite3_busy_timeout(m_db, 2000);
  read_layout();
  return true;
}

namespace {

bool has_column(sqlite3* db, const char* table, const char* column) {
  Stmt st(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (st && st.step() == SQLITE_ROW)
    if (st.text(1) == column) return true;
  return false;
}

}  // namespace

void Outbox::read_layout() {
  Stmt kinds(m_db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'destination_kinds'");
  m_has_kinds = kinds && kinds.step() == SQLITE_ROW;
  m_has_delivered = has_column(m_db, "destinations", "delivered");
  m_has_since = has_column(m_db, "destinations", "failing_since_ms");
}

int Outbox::on_commit(void* self, sqlite3* db, const char*, int pages) {
  auto* box = static_cast<Outbox*>(self);
  bool due = pages >= kCheckpointPages;
  struct statvfs v {};
  if (!due && ::statvfs(box->m_dir.c_str(), &v) == 0)
    due = static_cast<std::int64_t>(pages) * box->m_page_size * 4 >=
          static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize);
  if (due) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

// After a write that failed, the journal holds what it could not move into the database;
// each write from then on first tries to move it and cut the journal to nothing, so that the
// room that comes back goes to the data, whatever its size.
void Outbox::write_failed() {
  m_room_lost = true;
  read_totals();
}

bool Outbox::make_room(std::string* why) {
  if (!m_room_lost) return true;
  const int rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    if (why) *why = std::string("the outbox's journal cannot be moved into it: ") + sqlite3_errstr(rc);
    return false;
  }
  m_room_lost = rc != SQLITE_OK;
  return true;
}

bool Outbox::read_totals() {
  Stmt used(m_db, sql(Query::totals).c_str());
  if (!used || used.step() != SQLITE_ROW) return false;
  m_count = used.i64(0);
  m_bytes = used.i64(1);
  return true;
}

bool Outbox::migrate(std::string* why) {
  for (const auto& [column, type] : kAddedColumns) {
    if (has_column(m_db, "destinations", column)) continue;
    const std::string sql = std::string("ALTER TABLE destinations ADD COLUMN ") + column + " " + type;
    if (!exec(sql.c_str(), why)) return false;
  }
  return true;
}

std::string Outbox::sends(const char* d, const char* e) const {
  if (!m_has_kinds) return "1";
  return std::string("COALESCE((SELECT k.takes FROM destination_kinds k WHERE k.name = ") + d + ".name AND k.kind = " +
         e + ".kind), 1)";
}

// Keeps every configured destination's answer for a kind not seen yet; runs inside the
// caller's transaction, which adds the kind to m_kinds once it is committed.
bool Outbox::note_kind(const std::string& kind) {
  if (m_kinds.count(kind)) return true;
  for (const OutboxDestination& d : m_dests) {
    Stmt ins(m_db, "INSERT OR REPLACE INTO destination_kinds (name, kind, takes) VALUES (?1, ?2, ?3)");
    ins.bind(1, d.name);
    ins.bind(2, kind);
    ins.bind(3, static_cast<std::int64_t>(!d.takes || d.takes(kind)));
    if (!ins || ins.step() != SQLITE_DONE) return false;
  }
  return true;
}

bool Outbox::take_destinations(const std::vector<OutboxDestination>& destinations, std::vector<LeftEntry>* left,
                               std::vector<std::string>& kinds, std::string* why) {
  bool ok = true;
  std::vector<std::pair<std::string, std::int64_t>> gone;  // with the position each had
  std::vector<std::string> stay;
  {
    Stmt all(m_db, "SELECT name, acked_seq FROM destinations ORDER BY name");
    while (all && all.step() == SQLITE_ROW) {
      std::string n = all.text(0);
      bool configured = false;
      for (const auto& d : destinations) configured = configured || d.name == n;
      if (configured) stay.push_back(n);
      else gone.emplace_back(n, all.i64(1));
    }
  }
  // Which kinds the removed ones sent, as they last answered.
  std::set<std::pair<std::string, std::string>> declined;
  if (m_has_kinds) {
    Stmt k(m_db, "SELECT name, kind FROM destination_kinds WHERE takes = 0");
    while (k && k.step() == SQLITE_ROW) declined.emplace(k.text(0), k.text(1));
  }
  for (const auto& g : gone) {
    Stmt del(m_db, "DELETE FROM destinations WHERE name = ?1");
    del.bind(1, g.first);
    ok = ok && del && del.step() == SQLITE_DONE;
  }
  // What the remaining destinations all have leaves before a new one takes the rest; the
  // caller hears of each, and of the removed destinations that never had it.
  if (ok && left) {
    std::vector<OutboxEntry> leaving;
    const std::string sql = std::string("SELECT ") + kColumns + " FROM entries WHERE " + kPrunable + " ORDER BY seq";
    Stmt st(m_db, sql.c_str());
    ok = read_entries(st, leaving);
    for (auto& e : leaving) {
      LeftEntry l;
      l.acknowledged_by = stay;
      for (const auto& [name, acked] : gone)
        if (acked < e.seq && !declined.count({name, e.kind})) l.never_sent_to.push_back(name);
      l.entry = std::move(e);
      left->push_back(std::move(l));
    }
  }
  Stmt prune(m_db, (std::string("DELETE FROM entries WHERE ") + kPrunable).c_str());
  ok = ok && prune && prune.step() == SQLITE_DONE;
  for (const auto& d : destinations) {
    Stmt ins(m_db,
             "INSERT OR IGNORE INTO destinations (name, acked_seq)"
             " VALUES (?1, COALESCE((SELECT MIN(seq) - 1 FROM entries), 0))");
    ins.bind(1, d.name);
    ok = ok && ins && ins.step() == SQLITE_DONE;
  }
  // The answers are asked anew: a destination of this version may send other kinds.
  ok = ok && exec("DELETE FROM destination_kinds", why);
  m_dests = destinations;
  m_kinds.clear();
  read_layout();
  Stmt held(m_db, "SELECT DISTINCT kind FROM entries");
  while (ok && held && held.step() == SQLITE_ROW) kinds.push_back(held.text(0));
  for (const auto& k : kinds) ok = ok && note_kind(k);
  return ok;
}

bool Outbox::change_destinations(const std::vector<OutboxDestination>& destinations, std::vector<LeftEntry>* left,
                                 std::string* why) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_db) {
    if (why) *why = "the outbox is not open";
    return false;
  }
  if (!make_room(why)) return false;
  if (!exec("BEGIN IMMEDIATE", why)) {
    write_failed();
    return false;
  }
  const std::vector<OutboxDestination> before = m_dests;
  std::vector<std::string> kinds;
  std::vector<LeftEntry> got;
  if (!take_destinations(destinations, left ? &got : nullptr, kinds, why) || !exec("COMMIT", why)) {
    if (why && why->empty()) *why = sqlite3_errmsg(m_db);
    exec("ROLLBACK", nullptr);
    m_dests = before;
    m_kinds.clear();  // asked again as entries come
    write_failed();
    return false;
  }
  m_kinds.insert(kinds.begin(), kinds.end());
  read_totals();
  if (left) *left = std::move(got);
  return true;
}

bool Outbox::open(const std::string& path, const std::vector<OutboxDestination>& destinations, OutboxLimits limits,
                  std::string* why, std::vector<LeftEntry>* left) {
  {
    // Made owner-only before SQLite opens it: reports name users and what they did.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (why) *why = "cannot open " + path;
      return false;
    }
    ::close(fd);
  }
  if (!open_read(path, why)) return false;
  std::lock_guard<std::mutex> lk(m_mu);
  m_limits = limits;
  m_dir = pal::fs::folder_of(path);
  if (!exec(kPragmas, why) || !exec(kSchema, why) ||
      !exec("BEGIN IMMEDIATE", why) || !migrate(why)) {
    exec("ROLLBACK", nullptr);
    sqlite3_close(m_db);
    m_db = nullptr;
    return false;
  }
  std::vector<std::string> kinds;
  bool ok = take_destinations(destinations, left, kinds, why);
  if (!ok || !exec("COMMIT", why)) {
    if (ok && why) *why = sqlite3_errmsg(m_db);
    exec("ROLLBACK", nullptr);
    sqlite3_close(m_db);
    m_db = nullptr;
    m_dests.clear();
    return false;
  }
  m_kinds.insert(kinds.begin(), kinds.end());
  {
    Stmt ps(m_db, "PRAGMA page_size");
    if (ps && ps.step() == SQLITE_ROW && ps.i64(0) > 0) m_page_size = ps.i64(0);
  }
  sqlite3_wal_hook(m_db, &Outbox::on_commit, this);
  if (!read_totals()) {
    if (why) *why = sqlite3_errmsg(m_db);
    sqlite3_close(m_db);
    m_db = nullptr;
    m_dests.clear();
    return false;
  }
  // What an earlier spell of failed writes left in the journal goes now.
  m_room_lost = true;
  make_room(nullptr);
  return true;
}

bool Outbox::add(OutboxEntry& e, std::string* why) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_db) {
    if (why) *why = "the outbox is not open";
    return false;
  }
  if (e.id.empty()) e.id = new_report_id();
  const std::int64_t bytes = static_cast<std::int64_t>(e.body.size() + e.plug.size() + e.cata.size());
  // Counted as it goes, not by reading the entries: the cost of an entry does not grow with
  // the outbox.
  if (m_count >= m_limits.max_entries || m_bytes + bytes > m_limits.max_bytes) {
    if (why)
      *why = "the outbox is full (" + std::to_string(m_count) + " entries, " + std::to_string(m_bytes) + " bytes)";
    return false;
  }
  if (!make_room(why)) return false;
  auto fail = [&] {
    if (why) *why = sqlite3_errmsg(m_db);
    exec("ROLLBACK", nullptr);
    write_failed();
    return false;
  };
  if (!exec("BEGIN IMMEDIATE", why)) {
    write_failed();
    return false;
  }
  {
    if (!note_kind(e.kind)) return fail();
    Stmt ins(m_db,
             "INSERT INTO entries (id, kind, received_ms, plug, cata, body, bytes)"
             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ins.bind(1, e.id);
    ins.bind(2, e.kind);
    ins.bind(3, e.received_ms);
    ins.bind(4, e.plug);
    ins.bind(5, e.cata);
    ins.bind(6, e.body);
    ins.bind(7, bytes);
    if (!ins || ins.step() != SQLITE_DONE) return fail();
    e.seq = sqlite3_last_insert_rowid(m_db);
  }
  if (!exec("COMMIT", why)) {
    exec("ROLLBACK", nullptr);
    write_failed();
    return false;
  }
  m_kinds.insert(e.kind);
  ++m_count;
  m_bytes += bytes;
  return true;
}


bool Outbox::next_for(const std::string& dest, unsigned limit, std::vector<OutboxEntry>& out) {
  std::lock_guard<std::mutex> lk(m_mu);
  out.clear();
  if (!m_db) return false;
  Stmt st(m_db, sql(Query::next_for).c_str());
  st.bind(1, dest);
  st.bind(2, static_cast<std::int64_t>(limit));
  return read_entries(st, out);
}

bool Outbox::acknowledge(const std::string& dest, std::int64_t seq, std::vector<OutboxEntry>* removed) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_db || !make_room(nullptr)) return false;
  if (!exec("BEGIN IMMEDIATE", nullptr)) {
    write_failed();
    return false;
  }
  bool ok;
  std::int64_t gone_count = 0, gone_bytes = 0;
  {
    // Counted before the position moves: what it sends of the entries it now has.
    Stmt up(m_db, sql(Query::acknowledge).c_str());
    up.bind(1, dest);
    up.bind(2, seq);
    ok = up && up.step() == SQLITE_DONE;
    std::vector<OutboxEntry> gone;
    if (ok && removed) {
      const std::string sql = std::string("SELECT ") + kColumns + " FROM entries WHERE " + kPrunable + " ORDER BY seq";
      Stmt st(m_db, sql.c_str());
      ok = read_entries(st, gone);
    }
    if (ok) {
      Stmt used(m_db, sql(Query::leaving).c_str());
      ok = used && used.step() == SQLITE_ROW;
      if (ok) gone_count = used.i64(0), gone_bytes = used.i64(1);
    }
    if (ok) {
      Stmt del(m_db, (std::string("DELETE FROM entries WHERE ") + kPrunable).c_str());
      ok = del && del.step() == SQLITE_DONE;
    }
    if (ok && removed) *removed = std::move(gone);
  }
  if (!ok || !exec("COMMIT", nullptr)) {
    exec("ROLLBACK", nullptr);
    if (removed) removed->clear();
    write_failed();
    return false;
  }
  m_count -= gone_count;
  m_bytes -= gone_bytes;
  if (gone_count > 0) {
    bool vacuum;
    {
      Stmt free_pages(m_db, "PRAGMA freelist_count");
      vacuum = free_pages && free_pages.step() == SQLITE_ROW && free_pages.i64(0) > kFreePagesKept;
    }
    // The file shrinks when the journal is moved into it.
    if (vacuum && exec("PRAGMA incremental_vacuum", nullptr))
      sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return true;
}

bool Outbox::failed(const std::string& dest, std::int64_t now_ms, const std::string& error) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_db) return false;
  // A spell of failures starts at its first one; further attempts only count.
  const std::string sql = std::string("UPDATE destinations SET ") +
                          (m_has_since ? "failing_since_ms = CASE WHEN failures = 0 OR failing_since_ms = 0"
                                         " THEN ?3 ELSE failing_since_ms END, "
                                       : "") +
                          "failures = failures + 1, last_error = ?2, last_error_ms = ?3 WHERE name = ?1";
  Stmt up(m_db, sql.c_str());
  up.bind(1, dest);
  up.bind(2, error);
  up.bind(3, now_ms);
  return up && up.step() == SQLITE_DONE;
}

bool Outbox::destinations(std::vector<DestinationState>& out) {
  std::lock_guard<std::mutex> lk(m_mu);
  out.clear();
  if (!m_db) return false;
  Stmt st(m_db, sql(Query::destinations).c_str());
  if (!st) return false;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    DestinationState d;
    d.name = st.text(0);
    d.acked_seq = st.i64(1);
    d.failures = st.i64(2);
    d.last_error = st.text(3);
    d.last_error_ms = st.i64(4);
    d.delivered = st.i64(5);
    d.failing_since_ms = d.failures > 0 ? st.i64(6) : 0;
    d.pending = st.i64(7);
    out.push_back(std::move(d));
  }
  return rc == SQLITE_DONE;
}

bool Outbox::pending(std::vector<std::pair<OutboxEntry, std::vector<std::string>>>& out) {
  std::lock_guard<std::mutex> lk(m_mu);
  out.clear();
  if (!m_db) return false;
  std::vector<OutboxEntry> all;
  Stmt st(m_db, (std::string("SELECT ") + kColumns + " FROM entries ORDER BY seq").c_str());
  if (!read_entries(st, all)) return false;
  const std::string sql = "SELECT e.seq, d.name FROM entries e JOIN destinations d ON e.seq > d.acked_seq AND " +
                          sends("d", "e") + " ORDER BY e.seq, d.name";
  Stmt owed(m_db, sql.c_str());
  if (!owed) return false;
  size_t i = 0;
  for (auto& e : all) out.emplace_back(std::move(e), std::vector<std::string>());
  int rc;
  while ((rc = owed.step()) == SQLITE_ROW) {
    const std::int64_t seq = owed.i64(0);
    while (i < out.size() && out[i].first.seq < seq) ++i;
    if (i < out.size() && out[i].first.seq == seq) out[i].second.push_back(owed.text(1));
  }
  return rc == SQLITE_DONE;
}

std::int64_t Outbox::waiting(const std::string& kind) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_db) return -1;
  Stmt st(m_db, sql(Query::waiting).c_str());
  if (!st) return -1;
  st.bind(1, kind);
  return st.step() == SQLITE_ROW ? st.i64(0) : -1;
}

std::int64_t Outbox::count() {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_db) return -1;
  Stmt st(m_db, sql(Query::count).c_str());
  return st && st.step() == SQLITE_ROW ? st.i64(0) : -1;
}

std::string Outbox::sql(Query q) const {
  switch (q) {
    case Query::next_for:
      return std::string("SELECT ") + kColumns +
             " FROM entries WHERE seq > (SELECT acked_seq FROM destinations WHERE name = ?1) ORDER BY seq LIMIT ?2";
    case Query::acknowledge:
      // Counted before the position moves: what it sends of the entries it now has.
      return std::string("UPDATE destinations SET ") +
             (m_has_delivered ? "delivered = delivered + (SELECT COUNT(*) FROM entries e WHERE e.seq > destinations.acked_seq"
                                " AND e.seq <= ?2 AND " + sends("destinations", "e") + "), "
                              : std::string()) +
             (m_has_since ? "failing_since_ms = 0, " : "") +
             "acked_seq = MAX(acked_seq, ?2), failures = 0, last_error = '' WHERE name = ?1";
    case Query::leaving:
      return std::string("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM entries WHERE ") + kPrunable;
    case Query::destinations:
      return std::string("SELECT name, acked_seq, failures, last_error, last_error_ms, ") +
             (m_has_delivered ? "delivered, " : "0, ") + (m_has_since ? "failing_since_ms, " : "last_error_ms, ") +
             "(SELECT COUNT(*) FROM entries e WHERE " +
             // By kind, from the index: a destination's position may be far behind.
             (m_has_kinds ? "e.kind IN (SELECT k.kind FROM destination_kinds k WHERE k.name = d.name AND k.takes = 1)"
                          : std::string("1")) +
             " AND e.seq > d.acked_seq) FROM destinations d ORDER BY name";
    case Query::waiting:
      return "SELECT COUNT(*) FROM entries e WHERE e.kind = ?1 AND EXISTS"
             " (SELECT 1 FROM destinations d WHERE e.seq > d.acked_seq AND " + sends("d", "e") + ")";
    case Query::count:
      return "SELECT COUNT(*) FROM entries";
    case Query::totals:
      return "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM entries";
  }
  return "";
}

std::vector<QueryPlan> Outbox::query_plans() {
  std::lock_guard<std::mutex> lk(m_mu);
  std::vector<QueryPlan> out;
  if (!m_db) return out;
  for (Query q : {Query::next_for, Query::acknowledge, Query::leaving, Query::destinations, Query::waiting, Query::count,
                  Query::totals}) {
    QueryPlan p;
    p.sql = sql(q);
    p.counts_all = q == Query::destinations || q == Query::waiting || q == Query::count || q == Query::totals;
    Stmt st(m_db, ("EXPLAIN QUERY PLAN " + p.sql).c_str());
    while (st && st.step() == SQLITE_ROW) p.plan += st.text(3) + "\n";
    if (!st) p.plan = "cannot be prepared: " + std::string(sqlite3_errmsg(m_db));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace corvane
