// What `check` says of the management server's address beyond whether it parses.
#pragma once

#include <string>

namespace corvane {

// A warning for a plain http:// address whose host is not this machine's loopback: anyone
// on the way can answer "online" and acknowledge reports in the server's name. Empty when
// the address is https://, loopback or not set.
std::string plain_http_warning(const std::string& url);

}  // namespace corvane
