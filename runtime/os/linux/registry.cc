// The registry: one SQLite file shared by the agent and the registry tool. Key paths and
// value names compare without letter case, as on the system whose registry this stands in for.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/os/reg_key.h"
#include "runtime/os/linux/linux_internal.h"
#include "runtime/os/portable_fs.h"

namespace pal::linux_os {
namespace {


// Stores registry values as rows of one SQLite table, one row per key and name. get, set, remove
// and list each take mu_, open the database through open_locked if it is not open yet, tidy the
// key with normal_reg_key, and run a single Stmt. The connection is opened without SQLite's own
// mutex, so mu_ is what keeps two threads off it. A Stmt is declared after the lock and so is
// finalized before the lock is released. Failures end in an error text that last_error hands out.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  bool bind(int i, const std::string& s) {
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text, which is needed
    // because the tidied key is a temporary that is gone before step runs.
    return sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  int step() { return sqlite3_step(st_); }
  std::string column(int i) {
    // The text is fetched before its length, since the fetch may convert the value and change its
    // byte count. Columns count from 0.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Only the running user may be able to change the registry.
bool safe_owner(const struct stat& st, bool dir, std::string& why) {
  if (st.st_uid != geteuid()) {
    why = "not owned by the running user";
    return false;
  }
  // Mode 0755 passes, 0775 is refused; read permission for others is not tested.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "writable by group or others";
    return false;
  }
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    why = dir ? "folder is not a directory" : "not a regular file";
    return false;
  }
  return true;
}

// The name SQLite opens to read only. The store is in WAL mode, and a reader of such a
// store makes its -wal and -shm files when they are not there; they are not there only
// when no writer has the store open, and then the file alone is the whole store.
std::string read_only_uri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      uri += esc;
    } else {
      uri += static_cast<char>(c);
    }
  }
  const bool writer = access((path + "-wal").c_str(), F_OK) == 0;
  return uri + (writer ? "?mode=ro" : "?mode=ro&immutable=1");
}

}  // namespace

Registry::~Registry() {
  if (db_) sqlite3_close(db_);
}

// Meaningful after a call that failed: a later success on an open database leaves the old text in
// place.
std::string Registry::last_error() {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

bool Registry::open_locked() {
  if (db_) return true;
  error_.clear();
  missing_ = false;
  if (path_.empty()) {
    error_ = "no registry path";
    return false;
  }
  const std::string dir = pal::fs::folder_of(path_);
  if (read_only_) return open_read_locked(dir);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = "cannot create folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  std::string why;
  if (lstat(dir.c_str(), &st) != 0 || !safe_owner(st, true, why)) {
    error_ = "refused folder " + dir + ": " + (why.empty() ? std::strerror(errno) : why);
    return false;
  }
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  bool good = fstat(fd, &st) == 0 && safe_owner(st, false, why);
  close(fd);
  if (!good) {
    error_ = "refused " + path_ + ": " + why;
    return false;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error_ = std::string("cannot open database: ") + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  if (!exec(db, "PRAGMA journal_mode=WAL") ||
      !exec(db,
            "CREATE TABLE IF NOT EXISTS reg ("
            " key TEXT NOT NULL COLLATE NOCASE,"
            " name TEXT NOT NULL COLLATE NOCASE,"
            " value TEXT NOT NULL,"
            " PRIMARY KEY (key, name))")) {
    error_ = std::string("cannot prepare database: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  return true;
}

// The same checks of folder and file, but what is not there is an empty store.
bool Registry::open_read_locked(const std::string& dir) {
  struct stat st{};
  std::string why;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      missing_ = true;
      return true;
    }
    error_ = "refused folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!safe_owner(st, true, why)) {
    error_ = "refused folder " + dir + ": " + why;
    return false;
  }
  int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    missing_ = true;
    return true;
  }
  if (fd < 0) {
    error_ = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  bool good = fstat(fd, &st) == 0 && safe_owner(st, false, why);
  const bool empty = good && st.st_size == 0;  // made by an agent that stopped before its first write
  close(fd);
  if (!good) {
    error_ = "refused " + path_ + ": " + why;
    return false;
  }
  if (empty) {
    missing_ = true;
    return true;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(read_only_uri(path_).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error_ = std::string("cannot open database: ") + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  int rc;
  {
    Stmt t(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'reg'");
    rc = t.ok() ? t.step() : SQLITE_ERROR;
  }
  if (rc != SQLITE_ROW) {
    // No table yet is a store without values.
    if (rc == SQLITE_DONE) missing_ = true;
    else error_ = std::string("cannot read database: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return rc == SQLITE_DONE;
  }
  db_ = db;
  return true;
}

// A refused file or a failed statement is an error of the store, never an absent value.
RegStatus Registry::get(const std::string& key, const std::string& name, std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_locked()) return RegStatus::error;
  if (missing_) return RegStatus::absent;
  Stmt st(db_, "SELECT value FROM reg WHERE key = ?1 AND name = ?2");
  if (!st.ok() || !st.bind(1, normal_reg_key(key)) || !st.bind(2, name)) return failed_locked();
  const int rc = st.step();
  if (rc == SQLITE_DONE) return RegStatus::absent;
  if (rc != SQLITE_ROW) return failed_locked();
  value = st.column(0);
  return RegStatus::found;
}

bool Registry::set(const std::string& key, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (read_only_) {
    error_ = "the store was opened to be read only";
    return false;
  }
  if (!open_locked()) return false;
  // One statement in its own implicit transaction: the value is written whole or not at all.
  Stmt st(db_,
          "INSERT INTO reg (key, name, value) VALUES (?1, ?2, ?3)"
          " ON CONFLICT (key, name) DO UPDATE SET value = excluded.value");
  if (!st.ok() || !st.bind(1, normal_reg_key(key)) || !st.bind(2, name) || !st.bind(3, value)) {
    failed_locked();
    return false;
  }
  if (st.step() != SQLITE_DONE) {
    failed_locked();
    return false;
  }
  return true;
}

RegStatus Registry::remove(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (read_only_) {
    error_ = "the store was opened to be read only";
    return RegStatus::error;
  }
  if (!open_locked()) return RegStatus::error;
  Stmt st(db_, "DELETE FROM reg WHERE key = ?1 AND name = ?2");
  if (!st.ok() || !st.bind(1, normal_reg_key(key)) || !st.bind(2, name)) return failed_locked();
  if (st.step() != SQLITE_DONE) return failed_locked();
  return sqlite3_changes(db_) > 0 ? RegStatus::found : RegStatus::absent;
}

RegStatus Registry::list(const std::string& key, std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mu_);
  names.clear();
  if (!open_locked()) return RegStatus::error;
  if (missing_) return RegStatus::absent;
  Stmt st(db_, "SELECT name FROM reg WHERE key = ?1 ORDER BY rowid");
  if (!st.ok() || !st.bind(1, normal_reg_key(key))) return failed_locked();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) names.push_back(st.column(0));
  if (rc != SQLITE_DONE) {
    names.clear();
    return failed_locked();
  }
  return names.empty() ? RegStatus::absent : RegStatus::found;
}

// Call it before any other SQLite call on db_, because sqlite3_errmsg describes the latest one.
RegStatus Registry::failed_locked() {
  error_ = std::string("database error: ") + (db_ ? sqlite3_errmsg(db_) : "not open");
  return RegStatus::error;
}

}  // namespace pal::linux_os
