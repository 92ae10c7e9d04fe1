// The core's outbox: every report and event the agent must hand on, kept in SQLite until
// each configured destination has acknowledged it. Each destination has its own position
// (the last entry it acknowledged), so a slow or absent one holds back only itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace corvane {

struct OutboxEntry {
  std::int64_t seq = 0;    // order of arrival, never reused
  std::string id;          // stable report id: the same on every delivery and after restarts
  std::string kind;        // "incident", "alarm", "block-begun", ...
  std::int64_t received_ms = 0;
  std::string plug, cata;  // a report's two names; empty for events
  std::string body;        // JSON: the report as the server takes it, or the event's fields
};

struct OutboxLimits {
  std::int64_t max_entries = 10000;
  std::int64_t max_bytes = 64 << 20;
};

struct DestinationState {
  std::string name;
  std::int64_t pending = 0;  // entries it has not acknowledged
  std::int64_t acked_seq = 0;
  std::int64_t failures = 0;  // attempts failed in a row
  std::string last_error;     // empty after a success
  std::int64_t last_error_ms = 0;
};

class Outbox {
 public:
  Outbox() = default;
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Opens (creating it owner-only) the database; destinations no longer configured lose
  // their position, new ones start at the oldest entry still kept.
  bool open(const std::string& path, const std::vector<std::string>& destinations, OutboxLimits limits,
            std::string* why = nullptr);
  // Opens an existing outbox only to read it (status, reports --pending).
  bool open_read(const std::string& path, std::string* why = nullptr);
  bool is_open() const { return m_db != nullptr; }

  // Written and synced before it returns; false when full or not writable (why says which).
  // Fills e.seq and, when empty, e.id.
  bool add(OutboxEntry& e, std::string* why = nullptr);
  // Up to limit entries after the destination's position, oldest first.
  bool next_for(const std::string& dest, unsigned limit, std::vector<OutboxEntry>& out);
  // The destination acknowledged every entry up to seq; entries that every destination has
  // acknowledged leave the outbox and are returned in removed.
  bool acknowledge(const std::string& dest, std::int64_t seq, std::vector<OutboxEntry>* removed = nullptr);
  bool failed(const std::string& dest, std::int64_t now_ms, const std::string& error);

  bool destinations(std::vector<DestinationState>& out);
  // Every entry still kept, oldest first, with the destinations that have not acknowledged it.
  bool pending(std::vector<std::pair<OutboxEntry, std::vector<std::string>>>& out);
  std::int64_t count();

 private:
  bool exec(const char* sql, std::string* why);

  std::mutex m_mu;
  sqlite3* m_db = nullptr;
  OutboxLimits m_limits;
};

// 32 hexadecimal digits from the kernel's random source.
std::string new_report_id();

}  // namespace corvane
