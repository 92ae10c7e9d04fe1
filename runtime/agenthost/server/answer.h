// What the management server's answer means, apart from how it was fetched.
#pragma once

#include <cstddef>
#include <string>

namespace corvane {

// One exchange with the server as the transport saw it.
struct MgmtReply {
  long status = 0;    // the HTTP status; 0 when no answer came
  std::string body;   // what the server sent (the transport may cut it short)
  std::string error;  // why no answer came; empty when one did
};

struct MgmtAnswer {
  bool ok = false;
  // When not ok: one printable line for the log, e.g. "HTTP 503: not taking reports".
  std::string why;
};

// The online check: only 200 counts.
MgmtAnswer read_online_answer(const MgmtReply& reply);
// Report delivery: any 2xx is the server's acknowledgement.
MgmtAnswer read_report_answer(const MgmtReply& reply);

// The longest reason taken from an answer into a log line.
constexpr std::size_t kMaxAnswerReason = 160;

}  // namespace corvane
