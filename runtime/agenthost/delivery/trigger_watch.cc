#include "runtime/agenthost/delivery/trigger_watch.h"

namespace corvane {

namespace {

// The module and the text of an ordinary line, "[2][module:line] text"; false for any other.
bool split_line(const std::string& line, std::string& module, std::string& text) {
  if (line.compare(0, 3, "[2]") != 0) return false;
  const auto open = line.find("][");
  const auto colon = open == std::string::npos ? open : line.find(':', open + 2);
  const auto end = colon == std::string::npos ? colon : line.find("] ", colon);
  if (end == std::string::npos) return false;
  module = line.substr(open + 2, colon - open - 2);
  text = line.substr(end + 2);
  return true;
}

bool take_after(const std::string& text, const std::string& head, std::string& rest) {
  if (text.compare(0, head.size(), head) != 0) return false;
  rest = text.substr(head.size());
  return true;
}

// "gate change from old A to new B, str_gw_ip G, i_status S", or "... to new " when the
// adapter lost its gateway.
std::string gateway_text(const std::string& change) {
  const auto to = change.find(" to new ");
  if (to == std::string::npos) return "";
  const std::string office = change.substr(0, to);
  std::string rest = change.substr(to + 8);
  const auto ip_at = rest.find(", str_gw_ip ");
  if (ip_at == std::string::npos)
    return "none (the machine has no default gateway; the office gateway is " + office + ")";
  const std::string mac = rest.substr(0, ip_at);
  std::string ip = rest.substr(ip_at + 12);
  ip = ip.substr(0, ip.find(','));
  return ip + " (" + (mac.empty() ? "hardware address unknown" : mac) + "; the office gateway is " + office + ")";
}

}  // namespace

void TriggerWatch::line(const std::string& text) {
  std::string module, body, rest;
  if (!split_line(text, module, body)) return;
  Trigger t;
  if (module == "HTestCanPing" && take_after(body, "ping OK:", rest)) {
    t.probe = "ping";
    t.target = rest;
  } else if (module == "HTestOurJboss" && take_after(body, "http OK:", rest)) {
    t.probe = "http";
    t.target = rest;
  } else if (module == "HTestNetCommBytes" && take_after(body, "GetIpStatistics new is ", rest)) {
    const auto old_at = rest.find(", old ");
    t.probe = "traffic";
    t.target = old_at == std::string::npos
                   ? "received IP datagrams: " + rest
                   : "received IP datagrams: " + rest.substr(0, old_at) + ", " + rest.substr(old_at + 6) +
                         " when the watch began";
  } else if (module == "HSuperNetoutMgr" && take_after(body, "gate change from old ", rest)) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_gateway = gateway_text(rest);
    return;
  } else {
    return;
  }
  t.seen_ms = m_now();
  std::lock_guard<std::mutex> lk(m_mu);
  if (t.probe == "traffic") t.gateway = m_gateway;
  m_latest = std::move(t);
}

Trigger TriggerWatch::latest() const {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_latest;
}

Trigger TriggerWatch::take() {
  const std::int64_t now = m_now();
  std::lock_guard<std::mutex> lk(m_mu);
  Trigger t;
  if (!m_latest.probe.empty() && now - m_latest.seen_ms <= kFreshMs && now >= m_latest.seen_ms) t = m_latest;
  m_latest = Trigger{};
  return t;
}

}  // namespace corvane
