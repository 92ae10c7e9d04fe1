// Arbitrary answers of the management server: only the right status is taken, and a
// refusal's reason is one bounded, printable line whatever the server sent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/agenthost/server/answer.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_why(const corvane::MgmtAnswer& a) {
  check(!a.why.empty());
  check(a.why.size() <= std::string("HTTP 65535: ").size() + corvane::kMaxAnswerReason);
  for (unsigned char c : a.why) check(c >= 0x20 && c < 0x7f);
}

}  // namespace

// Input: the status (2 bytes), then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  corvane::MgmtReply reply;
  reply.status = data[0] | (data[1] << 8);
  reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  if (reply.status == 0) reply.error = "Timeout was reached";

  corvane::MgmtAnswer online = corvane::read_online_answer(reply);
  check(online.ok == (reply.status == 200));
  if (online.ok) check(online.why.empty());
  else check_why(online);

  corvane::MgmtAnswer report = corvane::read_report_answer(reply);
  check(report.ok == (reply.status >= 200 && reply.status <= 299));
  if (report.ok) check(report.why.empty());
  else check_why(report);
  return 0;
}
