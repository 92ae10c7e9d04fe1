// The agent's Host: the policy store and texts from the configuration, alarms through the
// alarm center, the IP drop through nftables, and delivery of reports to the management
// server, which is the only way a report counts as taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/agenthost/agent_config.h"
#include "runtime/agenthost/alarm_center.h"
#include "runtime/agenthost/mgmt_client.h"
#include "runtime/agenthost/report_history.h"
#include "runtime/os/host.h"

namespace corvane {

// One incident record as plain text fields, for the report's JSON form.
struct RecordFields {
  std::string pid, user, evidence;
  int function = 0, time = 0, offline = 0, level = 0;
  bool flag = false;
};

// What the host adds of itself to every report it delivers.
struct Identity {
  std::string user_name, agent_server, agent_title;
  std::string agent_id, host_name;
  std::int64_t received_ms = 0;  // when the host took the report from the plug-in
};

std::string host_name();
// /etc/machine-id, or the host name where there is none.
std::string default_agent_id();

std::string json_escape(const std::string& text);
std::string report_json(const std::string& plug, const std::string& cata, int reserved,
                        const Identity& who, const std::vector<RecordFields>& records);

class AgentHost : public pal::Host {
 public:
  using LogFn = std::function<void(const std::string&)>;
  using NowFn = std::function<std::int64_t()>;
  // value 0 lifts the drop, any other value drops all IP traffic for value seconds.
  using NetControlFn = std::function<int(int value, std::string* err)>;

  // warn takes the lines that report a failure or a refusal (log when not given).
  AgentHost(const AgentConfig& cfg, AlarmCenter& alarms, LogFn log, NowFn now, LogFn warn = {});

  // Takes the policy store, alarm and language texts and identity of a re-read file.
  void update(const AgentConfig& cfg);
  bool open_history(const std::string& path, std::string* why = nullptr);
  void set_net_control(NetControlFn fn);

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
  std::string agent_server() override;
  std::string agent_title() override;

 private:
  mutable std::mutex m_mu;
  AgentConfig m_cfg;
  AlarmCenter& m_alarms;
  LogFn m_log;
  LogFn m_warn;
  NowFn m_now;
  MgmtClient m_client;
  ReportHistory m_history;
  bool m_history_open = false;
  NetControlFn m_net;
};

}  // namespace corvane
