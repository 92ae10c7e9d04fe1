// `reports`: the reports the management server acknowledged, from the local history, or with
// --pending what the outbox still holds.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "agent/commands.h"
#include "agent/reports_answer.h"
#include "runtime/agenthost/config/acceptance.h"

namespace corvane {

// Turns the --since text into a cut-off in epoch milliseconds. An empty text gives 0; false means
// that neither an age nor a date fits.
bool parse_since(const std::string& s, std::int64_t now, std::int64_t& out) {
  if (s.empty()) {
    out = 0;
    return true;
  }
  char unit = s.back();
  const std::string num = s.substr(0, s.size() - 1);
  // Only digits before the unit make an age, so "m" or "-5m" goes on to the date formats and is
  // refused there. With "12h", n is 12 and per 3600000, a cut-off 43200000 ms before now.
  if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos &&
      (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd')) {
    const std::int64_t n = std::strtoll(num.c_str(), nullptr, 10);
    const std::int64_t per = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000 : 86400000;
    out = now - n * per;
    return true;
  }
  std::tm tm{};
  const char* rest = nullptr;
  for (const char* fmt : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    tm = std::tm{};
    // Lets mktime work out whether summer time applied on that local date.
    tm.tm_isdst = -1;
    rest = ::strptime(s.c_str(), fmt, &tm);
    // A format counts only when it uses up the whole text: "2024-05-01T10:30" fails the first two
    // and matches the third. Clearing rest keeps a partial match of the last format from passing
    // as success.
    if (rest && *rest == '\0') break;
    rest = nullptr;
  }
  if (!rest) return false;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return false;
  out = static_cast<std::int64_t>(t) * 1000;
  return true;
}

// Says the refusal on stderr itself, so a caller needs only to return its exit code.
bool take_query_config(const std::string& path, TakenConfig& out) {
  out = take_config(path, take_options(Stage::query, "", true));
  const Acceptance a = accept_config(out, Stage::query);
  if (!a.taken()) std::fprintf(stderr, "corvane-agent: configuration refused: %s\n", a.refusal.c_str());
  return a.taken();
}

int reports_command(const Args& a) {
  TakenConfig t;
  if (!take_query_config(a.config, t)) return 1;
  const std::int64_t now = now_ms();
  std::int64_t since = 0;
  // Checked ahead of the --pending branch, so a malformed value ends with 2 there too, though the
  // pending rows are not narrowed by it.
  if (!parse_since(a.since, now, since)) {
    std::fprintf(stderr, "corvane-agent: --since \"%s\" is neither YYYY-MM-DD[Thh:mm[:ss]] nor an age (30m, 12h, 7d)\n",
                 a.since.c_str());
    return 2;
  }
  const std::string& data_dir = t.cfg.folders.data_dir;
  if (a.pending) {
    const std::vector<PendingRow> rows = gather_pending(data_dir);
    // With the replace handler, invalid UTF-8 in a row is printed as U+FFFD; the default handler
    // would throw.
    if (a.json) std::cout << pending_reports_json(rows).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    else std::cout << pending_reports_text(rows);
    return 0;
  }
  std::vector<ReportRow> rows;
  std::string why;
  if (!gather_reports(data_dir, since, rows, why)) {
    std::fprintf(stderr, "corvane-agent: %s\n", why.c_str());
    return 1;
  }
  if (a.json) std::cout << reports_json(rows, now).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  else std::cout << reports_text(rows, now);
  return 0;
}

}  // namespace corvane
