// The RELP client's TLS files (the collector's CA, the agent's certificate and key) taken as
// the configuration is: each walked from / (root's, writable by root only, no link on the
// way), the key readable by root alone. GnuTLS opens them by their paths: the walk shows
// that nobody but root can change what it reads.
#pragma once

#include <string>
#include <vector>

#include "runtime/agenthost/config/config.h"

namespace corvane {

// Why one file is refused ("path must ..."); empty when it is sound. secret: a private key.
std::string tls_file_fault(const std::string& path, bool secret);

// The first refused file of the RELP destination, as "sinks.relp.KEY: reason"; empty when
// all are sound or TLS is off.
std::string relp_tls_fault(const RelpConfig& r);

// For check: one "file:line: sinks.relp.KEY: reason" per refused file, where the key was set
// (the main file or a drop-in). A file that is not there is left to the configuration's refusal.
std::vector<std::string> relp_tls_findings(const AgentConfig& cfg, const std::string& file);

}  // namespace corvane
