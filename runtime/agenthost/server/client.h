// Talks to the management server over HTTP(S): the online check and report delivery.
// Every request ends within the configured time. Safe to call from several threads: the
// requests take turns on one connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/agenthost/server/answer.h"

namespace corvane {

struct AgentConfig;

struct MgmtOptions {
  // The web proxy: unset, the environment's (https_proxy, http_proxy, no_proxy); empty,
  // none at all; else http://host:port.
  std::optional<std::string> proxy;
  std::uint32_t mark = 0;  // socket mark of the connections (the drop lets them out); 0 none
  // Source ports of the connections, ports no user may bind, so that no user holding the
  // ephemeral range keeps the client from connecting; 0: any port.
  long port_low = 0, port_high = 0;
};

class MgmtClient {
 public:
  MgmtClient(std::string base_url, long timeout_ms, MgmtOptions options = {});
  // The server, its time, the proxy and the probe mark of a configuration.
  explicit MgmtClient(const AgentConfig& cfg);

  // GET <base>/online answered with 200.
  bool online(std::string* why = nullptr) const;
  // POST <base>/reports with the JSON body; true only when the server acknowledged it with
  // a complete 2xx answer.
  bool post_report(const std::string& json, std::string* why = nullptr) const;

  const std::string& base_url() const { return m_base; }

  struct Session;

 private:
  MgmtReply request(const std::string& path, const std::string* body) const;

  std::string m_base;
  long m_timeout_ms;
  MgmtOptions m_options;
  std::string m_url;        // the address as requests are built from it
  std::string m_authority;  // host[:port], for the log
  std::string m_refused;    // why the address cannot be used; empty when it can
  std::shared_ptr<Session> m_session;  // the connection, shared by copies of the client
};

}  // namespace corvane
