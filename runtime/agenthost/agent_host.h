// The agent's Host: the policy store and texts from the configuration, alarms through the
// alarm center, the IP drop through nftables, and the core's outbox: a report counts as
// taken once it is written there, and leaves it when every destination acknowledged it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/agenthost/alarms/center.h"
#include "runtime/agenthost/config/config.h"
#include "runtime/agenthost/delivery/delivery.h"
#include "runtime/agenthost/delivery/history.h"
#include "runtime/agenthost/delivery/outbox.h"
#include "runtime/agenthost/delivery/report_json.h"
#include "runtime/agenthost/delivery/trigger_watch.h"
#include "runtime/agenthost/protection/block_faults.h"
#include "runtime/agenthost/service/log.h"
#include "runtime/agenthost/service/warn_spell.h"
#include "runtime/os/host.h"

namespace corvane {

class AgentHost : public pal::Host {
 public:
  using LogFn = std::function<void(const std::string&)>;
  using NowFn = std::function<std::int64_t()>;
  // value 0 lifts the drop, any other value drops all IP traffic for value seconds.
  using NetControlFn = std::function<int(int value, std::string* err)>;

  // warn takes the lines that report a failure or a refusal (log when not given).
  AgentHost(const AgentConfig& cfg, AlarmCenter& alarms, LogFn log, NowFn now, LogFn warn = {});
  // Ends delivery before the history and the outbox it writes go.
  ~AgentHost() override;

  // Takes what a re-read file changes while running (its ReloadSettings, whole): the policy
  // store, alarm and language texts, identity and history bounds.
  void update(const AgentConfig& cfg);
  bool open_history(const std::string& path, std::string* why = nullptr);
  // The outbox that report_to_core writes to, delivered to the destinations of the
  // configuration (or those given). Without any destination no outbox is opened and every
  // report is refused, so that the plug-in keeps it.
  bool open_outbox(const std::string& path, std::string* why = nullptr);
  bool open_outbox(const std::string& path, std::vector<std::unique_ptr<ReportSink>> sinks,
                   std::string* why = nullptr);
  // A re-read [sinks] (agent_host_outbox.cc): the destinations made anew from it, each one
  // kept keeping its position, the history told of what leaves. False (why says so) when
  // they stay as they were.
  bool change_destinations(const AgentConfig& cfg, std::string* why);
  // retry: their retry times, when they change too.
  bool change_destinations(std::vector<std::unique_ptr<ReportSink>> sinks, std::string* why,
                           const RetryTimes* retry = nullptr);
  std::vector<std::string> destination_names() const;
  // Delivery runs on the destinations' own threads from here on.
  void start_delivery();
  void stop_delivery();
  // Failing destinations try again now rather than after their back-off.
  void retry_now();
  // The adapter-block marker as read now: its appearance is a block begun, its removal the
  // check-in that lifts it. The first reading only sets where things stand.
  void observe_marker(pal::RegStatus marker);
  // An event for the journal and the collector (not the server), e.g. a block lifted.
  // id: the entry's report id (a fresh one when empty). Its position in the outbox, 0 when
  // it was not taken (why_not says why).
  std::int64_t record_event(const std::string& kind, const std::string& message,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& id = "", std::string* why_not = nullptr);
  void set_net_control(NetControlFn fn);
  // The plug-in's probe lines it learns each detection's trigger from (a log listener).
  TriggerWatch& triggers() { return m_triggers; }

  // Failures to protect (agent_host_faults.cc). A refused drop or a failing disable run
  // begins a spell or goes on with it; the spell's beginning is a block-failed event and an
  // error line (not where the agent's log is the journal that gets the event), its end (the
  // means applied a block again) a notice. attempt false: the start's check found the means
  // unusable.
  // The agent's log is the journal and the journal gets the events: the agent's own line for
  // one would say it twice there.
  bool journal_has_events() const;
  void block_failed(BlockMeans m, const std::string& reason, bool attempt = true);
  void block_applied(BlockMeans m);
  // The policy in force no longer needs the means: its spell ends without a word.
  void block_not_needed(BlockMeans m) { m_faults.clear(m); }
  std::optional<BlockSpell> block_fault(BlockMeans m) const { return m_faults.current(m); }
  // A device-tool disable run ended: failure says why it failed, empty when it worked;
  // unrecorded why the links it took down were not recorded (a warning once a spell).
  void disable_run(const std::string& failure, const std::string& unrecorded = "");
  // Where the spells' lines go with their priority (m_warn and m_log when not set), and who
  // is told that a spell began or ended. Set before the plug-in starts.
  void set_fault_log(std::function<void(LogLevel, const std::string&)> fn) { m_fault_log = std::move(fn); }
  void on_faults_changed(std::function<void()> fn) { m_faults_changed = std::move(fn); }

  int policies(std::vector<pal::PolicyEntry>& out) override;
  std::string alarm_msg(const std::string& pid) override;
  std::string language_text(int id) override;

  void pop_alarm_message(const std::string& message, const std::string& title,
                         const std::string& kind) override;
  void pmm_set_repop(const std::string& kind) override;
  void pmm_cancel_repop(const std::string& kind) override;
  void pmm_set_cannot_close(const std::string& kind) override;
  void pmm_set_can_close(const std::string& kind) override;
  void pop_msg(const std::string& message, const std::string& kind) override;

  int network_control(int value, int mode, const std::string& text) override;

  int report_to_core(const std::string& plug_name, const std::string& cata_name,
                     const std::vector<UnauthorizedAccessReport_Local>& report, int reserved,
                     int& status) override;
  // The same delivery for records already in plain form.
  int deliver(const std::string& plug_name, const std::string& cata_name,
              const std::vector<RecordFields>& records, int reserved, int& status);

  std::string user_name() override;
  // The outbox, for the state the agent shows; null until open_outbox succeeded.
  Outbox* outbox() { return m_outbox.get(); }
  std::string agent_server() override;
  std::string agent_title() override;

 private:
  void delivered(const std::vector<OutboxEntry>& gone);
  // What a change of destinations let leave the outbox: to the history, each one no
  // removed destination had with a line.
  void take_left(const std::vector<LeftEntry>& left);
  // The destinations as the outbox knows them; record: the one whose acknowledgement the
  // history follows, empty when there is none.
  static std::vector<OutboxDestination> outbox_destinations(const std::vector<std::unique_ptr<ReportSink>>& sinks,
                                                            std::string& record);
  // A refusal said once a spell, and the end of the spell with a notice.
  void refused(const std::string& line);
  void taken();
  std::string block_kind_of(const std::string& pid) const;

  mutable std::mutex m_mu;
  AgentConfig m_cfg;
  AlarmCenter& m_alarms;
  LogFn m_log;
  LogFn m_warn;
  NowFn m_now;
  std::unique_ptr<Outbox> m_outbox;
  std::unique_ptr<Delivery> m_delivery;
  std::string m_record;  // changed only while delivery is stopped
  std::mutex m_unsaved_mu;
  std::vector<OutboxEntry> m_history_unsaved;  // delivered, not yet written to the history
  std::atomic<bool> m_ip_drop{false};  // an IP drop this host asked for is in force
  int m_marker = -1;       // -1 not read yet, else whether the marker was there
  ReportHistory m_history;
  bool m_history_open = false;
  NetControlFn m_net;
  BlockFaults m_faults;
  std::function<void(LogLevel, const std::string&)> m_fault_log;
  std::function<void()> m_faults_changed;
  TriggerWatch m_triggers{m_now};
  WarnSpell m_outbox_refusing;  // the outbox refusing entries: said once a spell
  std::atomic<bool> m_links_unrecorded{false};  // a spell of disable runs without a record
};

}  // namespace corvane
