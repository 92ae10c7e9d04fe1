// Talks to the management server over HTTP(S): the online check and report delivery.
// Every request ends within the configured time.
#pragma once

#include <string>

#include "runtime/agenthost/mgmt_answer.h"

namespace corvane {

class MgmtClient {
 public:
  MgmtClient(std::string base_url, long timeout_ms);

  // GET <base>/online answered with 200.
  bool online(std::string* why = nullptr) const;
  // POST <base>/reports with the JSON body; true only when the server acknowledged it (2xx).
  bool post_report(const std::string& json, std::string* why = nullptr) const;

  const std::string& base_url() const { return m_base; }

 private:
  MgmtReply request(const std::string& path, const std::string* body) const;

  std::string m_base;
  long m_timeout_ms;
};

}  // namespace corvane
