/*
 * Keeps reports as rows in an SQLite file, through one connection that the methods share under a
 * mutex. A writer calls open, which makes the file and its table, then add and prune; a reader
 * calls open_read, then list. Until one of the two opens has succeeded, the other calls return
 * false. A reader that finds no file, or an empty one, gets no connection, only a flag that lets
 * list succeed without rows.
 */
#include "runtime/agenthost/delivery/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {

ReportHistory::~ReportHistory() {
  if (m_db) sqlite3_close(m_db);
}

bool ReportHistory::open(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> lk(m_mu);
  // The first connection stays: a later call succeeds without looking at path.
  if (m_db) return true;
  // Made owner-only before SQLite opens it, so that no other user ever reads the history.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why) *why = "cannot open " + path;
    return false;
  }
  ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    if (why) *why = m_db ? sqlite3_errmsg(m_db) : "sqlite3_open_v2 failed";
    // SQLite can hand back a handle even when opening fails; it must be closed, and the null tells
    // the other methods that nothing is open.
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
    return false;
  }
  sqlite3_busy_timeout(m_db, 2000);
  // AUTOINCREMENT never reuses an id, so id order stays insertion order after pruning; prune and
  // list rely on it.
  const char* schema =
      "CREATE TABLE IF NOT EXISTS reports ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " delivered_ms INTEGER NOT NULL,"
      " plug TEXT NOT NULL,"
      " cata TEXT NOT NULL,"
      " body TEXT NOT NULL)";
  char* err = nullptr;
  if (sqlite3_exec(m_db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    if (why) *why = err ? err : "schema failed";
    sqlite3_free(err);
    sqlite3_close(m_db);
    m_db = nullptr;
    return false;
  }
  return true;
}

bool ReportHistory::open_read(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (m_db) return true;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return m_none = true;
    if (why) *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_size == 0) return m_none = true;  // made, and never written to
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    if (why) *why = "cannot open " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "sqlite3_open_v2 failed");
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
    return false;
  }
  sqlite3_busy_timeout(m_db, 2000);
  return true;
}

bool ReportHistory::add(std::int64_t delivered_ms, const std::string& plug,
                        const std::string& cata, const std::string& json) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_db) return false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(m_db, "INSERT INTO reports (delivered_ms, plug, cata, body) VALUES (?, ?, ?, ?)",
                         -1, &st, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_int64(st, 1, delivered_ms);
  // Sizes are passed, so the text needs no terminator; SQLITE_TRANSIENT makes SQLite copy it.
  sqlite3_bind_text(st, 2, plug.data(), static_cast<int>(plug.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, cata.data(), static_cast<int>(cata.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 4, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

bool ReportHistory::prune(std::int64_t oldest_ms, std::int64_t max_count) {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_db) return false;
  sqlite3_stmt* st = nullptr;
  // Either condition removes a row. With ids 1 to 5 and max_count 2, rows 1 to 3 go, and 4 or 5
  // goes too if delivered before oldest_ms. A max_count of 0 empties the table.
  const char* sql =
      "DELETE FROM reports WHERE delivered_ms < ?1 OR id NOT IN"
      " (SELECT id FROM reports ORDER BY id DESC LIMIT ?2)";
  if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_int64(st, 1, oldest_ms);
  sqlite3_bind_int64(st, 2, max_count);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

bool ReportHistory::list(std::vector<HistoryRow>& out, unsigned limit, std::int64_t since_ms) {
  std::lock_guard<std::mutex> lk(m_mu);
  out.clear();
  if (!m_db) return m_none;
  sqlite3_stmt* st = nullptr;
  // The inner query picks the newest rows, the outer one turns them round: of ids 1 to 5 with
  // limit 2, it picks 5 and 4 and returns 4, 5.
  const char* sql =
      "SELECT id, delivered_ms, plug, cata, body FROM"
      " (SELECT * FROM reports WHERE delivered_ms >= ?2 ORDER BY id DESC LIMIT ?1) ORDER BY id";
  if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  // SQLite reads a negative LIMIT as no limit.
  sqlite3_bind_int64(st, 1, limit ? static_cast<sqlite3_int64>(limit) : -1);
  sqlite3_bind_int64(st, 2, since_ms);
  auto text = [st](int col) {
    const unsigned char* p = sqlite3_column_text(st, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)))
             : std::string();
  };
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    HistoryRow r;
    r.id = sqlite3_column_int64(st, 0);
    r.delivered_ms = sqlite3_column_int64(st, 1);
    r.plug_name = text(2);
    r.cata_name = text(3);
    r.json = text(4);
    out.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  // An error or a lasting lock midway gives false, with the rows read so far left in out.
  return rc == SQLITE_DONE;
}

}  // namespace corvane
