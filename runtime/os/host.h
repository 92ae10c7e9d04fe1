// The host side of the seam: what the data-center library forwards to.
#pragma once

#include <map>
#include <string>
#include <vector>

// The declaration alone is enough here, since report_to_core only takes a reference to a vector of
// this type. Code that builds or reads such a vector needs the full definition.
class UnauthorizedAccessReport_Local;

namespace pal {

struct PolicyEntry {
  std::string pid;
  std::vector<int> functions;
  std::vector<int> types;
  std::map<int, std::string> settings;
  bool operator==(const PolicyEntry&) const = default;
};

class Host {
 public:
  // Virtual, so that an implementation can be deleted through a Host pointer.
  virtual ~Host() = default;

  virtual int policies(std::vector<PolicyEntry>& out) = 0;  // 0 on success
  virtual std::string alarm_msg(const std::string& pid) = 0;
  virtual std::string language_text(int id) = 0;

  virtual void pop_alarm_message(const std::string& message, const std::string& title,
                                 const std::string& kind) = 0;
  virtual void pmm_set_repop(const std::string& kind) = 0;
  virtual void pmm_cancel_repop(const std::string& kind) = 0;
  virtual void pmm_set_cannot_close(const std::string& kind) = 0;
  virtual void pmm_set_can_close(const std::string& kind) = 0;
  virtual void pop_msg(const std::string& message, const std::string& kind) = 0;

  virtual int network_control(int value, int mode, const std::string& text) = 0;

  // The core takes the report (status 0) or refuses it (any other status).
  virtual int report_to_core(const std::string& plug_name, const std::string& cata_name,
                             const std::vector<UnauthorizedAccessReport_Local>& report,
                             int reserved, int& status) = 0;

  virtual std::string user_name() = 0;
  virtual std::string agent_server() = 0;
  virtual std::string agent_title() = 0;
};

void install_host(Host* host);
// A reference cannot express that no host is there; host_installed() is the separate question for
// that.
Host& host();
bool host_installed();

}  // namespace pal
