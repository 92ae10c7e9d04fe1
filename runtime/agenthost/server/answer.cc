#include "runtime/agenthost/server/answer.h"

#include <string_view>

namespace corvane {
namespace {

// The server's reason for a refusal: the "error" member of its JSON answer when it has
// one, else the first line of the body. The server is not trusted with the log: the
// reason is one line of printable ASCII, bounded in length.
std::string reason_of(std::string_view body) {
  std::string_view text = body;
  const std::string_view key = "\"error\"";
  if (auto k = body.find(key); k != std::string_view::npos) {
    std::size_t i = k + key.size();
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (i < body.size() && body[i] == ':') {
      ++i;
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
      if (i < body.size() && body[i] == '"') {
        std::size_t end = i + 1;
        while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
        if (end < body.size()) text = body.substr(i + 1, end - i - 1);
      }
    }
  }
  if (auto nl = text.find_first_of("\r\n"); nl != std::string_view::npos) text = text.substr(0, nl);
  std::string out;
  for (char c : text) {
    if (out.size() >= kMaxAnswerReason) break;
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::size_t lead = out.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : out.substr(lead);
}

MgmtAnswer read(const MgmtReply& reply, bool (*accepted)(long)) {
  MgmtAnswer a;
  if (reply.status == 0) {
    a.why = reply.error.empty() ? "no answer from the management server" : reply.error;
    return a;
  }
  if (accepted(reply.status)) {
    a.ok = true;
    return a;
  }
  a.why = "HTTP " + std::to_string(reply.status);
  if (std::string r = reason_of(reply.body); !r.empty()) a.why += ": " + r;
  return a;
}

}  // namespace

MgmtAnswer read_online_answer(const MgmtReply& reply) {
  return read(reply, [](long s) { return s == 200; });
}

MgmtAnswer read_report_answer(const MgmtReply& reply) {
  return read(reply, [](long s) { return s >= 200 && s <= 299; });
}

}  // namespace corvane
