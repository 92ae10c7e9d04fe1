// The alarm state of the host: pop-ups and notices by kind, the kinds that re-pop until
// cancelled and the kinds that cannot be closed. Showing is done by the sinks, and so is
// taking down what a withdrawn kind showed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane {

struct AlarmRecord {
  std::int64_t at_ms = 0;
  std::string kind;
  std::string title;    // empty for a notice
  std::string message;
  bool notice = false;  // pop_msg rather than pop_alarm_message
  bool repop = false;   // shown again because its kind re-pops
  bool cannot_close = false;
};

class AlarmCenter {
 public:
  using Sink = std::function<void(const AlarmRecord&)>;
  // Hears that an alarm kind is withdrawn.
  using WithdrawSink = std::function<void(const std::string& kind)>;

  explicit AlarmCenter(std::int64_t repop_period_ms, std::size_t keep = 20);

  void add_sink(Sink sink);
  void add_withdraw_sink(WithdrawSink sink);

  void pop_alarm(std::int64_t now_ms, const std::string& message, const std::string& title,
                 const std::string& kind);
  void pop_notice(std::int64_t now_ms, const std::string& message, const std::string& kind);

  // A re-popping kind shows its last alarm again every period until cancelled.
  void set_repop(std::int64_t now_ms, const std::string& kind);
  void cancel_repop(const std::string& kind);
  void set_cannot_close(const std::string& kind);
  void set_can_close(const std::string& kind);
  // A kind is withdrawn, its alarm over, by the cancel or can-close call that leaves a kind
  // that re-popped or could not be closed neither: the plug-in's withdrawal when a block ends.

  bool repops(const std::string& kind) const;
  bool cannot_close(const std::string& kind) const;

  // Shows again every re-popping alarm that is due; returns how many were shown.
  int tick(std::int64_t now_ms);
  // The time of the next re-pop, or -1 when none is pending.
  std::int64_t next_due_ms() const;

  std::vector<AlarmRecord> recent() const;

 private:
  struct Pending {
    AlarmRecord alarm;
    std::int64_t due_ms = 0;
  };
  void show(const AlarmRecord& r);  // called with m_mu held
  void withdrawn(const std::string& kind);  // called with m_mu held
  // A record of the kind as it stands now (its cannot-close state); called with m_mu held.
  AlarmRecord record(std::int64_t now_ms, const std::string& message, const std::string& kind) const;

  const std::int64_t m_period_ms;
  const std::size_t m_keep;
  mutable std::recursive_mutex m_mu;
  std::vector<Sink> m_sinks;
  std::vector<WithdrawSink> m_withdraw_sinks;
  std::set<std::string> m_repop_kinds;
  std::set<std::string> m_cannot_close_kinds;
  std::map<std::string, AlarmRecord> m_last;  // the last alarm of each kind
  std::map<std::string, Pending> m_pending;   // kinds that re-pop with an alarm to show
  std::deque<AlarmRecord> m_recent;
};

}  // namespace corvane
