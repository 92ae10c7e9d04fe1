// The core's outbox: every report and event the agent must hand on, kept in SQLite until
// each configured destination has acknowledged it. Each destination has its own position
// (the last entry it acknowledged), so a slow or absent one holds back only itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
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

// A destination as the outbox knows it: its name, and which kinds of entry it sends. The
// answers are kept in the outbox, so that another process (status) counts what each one
// still owes without the destinations at hand.
struct OutboxDestination {
  using TakesFn = std::function<bool(const std::string& kind)>;
  OutboxDestination(const char* n) : name(n) {}
  OutboxDestination(std::string n, TakesFn t = {}) : name(std::move(n)), takes(std::move(t)) {}
  std::string name;
  TakesFn takes;  // empty: every kind
};

struct DestinationState {
  std::string name;
  std::int64_t pending = 0;  // entries of the kinds it sends that it has not acknowledged
  std::int64_t acked_seq = 0;
  std::int64_t delivered = 0;  // entries of the kinds it sends that it acknowledged, ever
  std::int64_t failures = 0;   // attempts failed in a row
  std::string last_error;      // empty after a success
  std::int64_t last_error_ms = 0;
  std::int64_t failing_since_ms = 0;  // the first failure of the current spell; 0 while well
};

// An entry that left the outbox because its destinations changed: every remaining one had
// acknowledged it; never_sent_to names the removed ones that never had it.
struct LeftEntry {
  OutboxEntry entry;
  std::vector<std::string> acknowledged_by;
  std::vector<std::string> never_sent_to;
};

struct QueryPlan {
  std::string sql, plan;
  // It counts over every entry kept (status, the bounds), so it must not read their rows; the
  // others read only the entries they return or remove.
  bool counts_all = false;
};

class Outbox {
 public:
  Outbox() = default;
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Opens (creating it owner-only) the database; destinations no longer configured lose
  // their position, new ones start at the oldest entry still kept. Each destination's takes
  // is asked here and by add, for each kind of entry once. left: the entries that leave.
  bool open(const std::string& path, const std::vector<OutboxDestination>& destinations, OutboxLimits limits,
            std::string* why = nullptr, std::vector<LeftEntry>* left = nullptr);
  // The same change of destinations on an open outbox (a reload); the outbox is as before
  // when it fails.
  bool change_destinations(const std::vector<OutboxDestination>& destinations, std::vector<LeftEntry>* left,
                           std::string* why = nullptr);
  // Opens an existing outbox only to read it (status, reports --pending).
  bool open_read(const std::string& path, std::string* why = nullptr);
  bool is_open() const { return m_db != nullptr; }
  void set_limits(OutboxLimits limits) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_limits = limits;
  }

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
  // Every entry still kept, oldest first, with the destinations that send it and have not
  // acknowledged it.
  bool pending(std::vector<std::pair<OutboxEntry, std::vector<std::string>>>& out);
  // Entries of this kind that some destination sending it has not acknowledged; -1 when the
  // outbox cannot be read.
  std::int64_t waiting(const std::string& kind);
  std::int64_t count();
  // How SQLite answers each query of the delivery and status paths (EXPLAIN QUERY PLAN).
  std::vector<QueryPlan> query_plans();

 private:
  enum class Query { next_for, acknowledge, leaving, destinations, waiting, count, totals };
  std::string sql(Query q) const;
  bool exec(const char* sql, std::string* why);
  bool migrate(std::string* why);
  void read_layout();
  bool note_kind(const std::string& kind);
  // SQL that is 1 when destination row d sends entry row e.
  std::string sends(const char* d, const char* e) const;
  bool take_destinations(const std::vector<OutboxDestination>& destinations, std::vector<LeftEntry>* left,
                         std::vector<std::string>& kinds, std::string* why);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void write_failed();
  bool make_room(std::string* why);
  bool read_totals();

  std::mutex m_mu;
  sqlite3* m_db = nullptr;
  OutboxLimits m_limits;
  std::vector<OutboxDestination> m_dests;
  std::set<std::string> m_kinds;  // kinds whose answers are kept
  std::string m_dir;              // the database's folder, whose free room the journal keeps within
  std::int64_t m_page_size = 4096;
  std::int64_t m_count = 0, m_bytes = 0;  // the entries kept and their bytes, as committed
  bool m_room_lost = false;  // a write failed: the journal is moved out before the next one
  // What an outbox written by an older agent lacks, read as "every kind", "none delivered
  // yet" and "failing since its last failure".
  bool m_has_kinds = true, m_has_delivered = true, m_has_since = true;
};

// 32 hexadecimal digits from the kernel's random source.
std::string new_report_id();

}  // namespace corvane
