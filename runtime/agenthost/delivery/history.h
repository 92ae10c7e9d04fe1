// The local history of the reports that the management server acknowledged (SQLite).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace corvane {

struct HistoryRow {
  std::int64_t id = 0;
  std::int64_t delivered_ms = 0;
  std::string plug_name;
  std::string cata_name;
  std::string json;
};

class ReportHistory {
 public:
  ReportHistory() = default;
  ~ReportHistory();
  ReportHistory(const ReportHistory&) = delete;
  ReportHistory& operator=(const ReportHistory&) = delete;

  // Opens (creating it owner-only when missing) the database file.
  bool open(const std::string& path, std::string* why = nullptr);
  // For those that only read (status, reports): nothing is made, and a history not there
  // yet is an empty one (true, no rows).
  bool open_read(const std::string& path, std::string* why = nullptr);
  bool add(std::int64_t delivered_ms, const std::string& plug, const std::string& cata,
           const std::string& json);
  // The most recent rows, oldest first; limit 0 lists all.
  // since_ms: only rows delivered at or after it.
  bool list(std::vector<HistoryRow>& out, unsigned limit = 0, std::int64_t since_ms = 0);
  // Drops the rows delivered before oldest_ms and all but the newest max_count.
  bool prune(std::int64_t oldest_ms, std::int64_t max_count);

 private:
  std::mutex m_mu;
  sqlite3* m_db = nullptr;
  bool m_none = false;  // open_read found no history: it lists empty
};

}  // namespace corvane
