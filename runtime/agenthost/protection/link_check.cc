#include "runtime/agenthost/protection/link_check.h"

#include <net/if.h>

#include <cstring>
#include <set>

#include "runtime/agenthost/service/split_text.h"
#include "runtime/os/linux/link_entries.h"
#include "runtime/os/os.h"

namespace corvane {

namespace {

// The non-empty lines of a tool's output.
std::vector<std::string> lines_of(const std::string& text) { return split_text(text, "\n"); }

bool starts(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// The last line a tool said, for a reason.
std::string last_line(const std::string& output) {
  const std::vector<std::string> l = lines_of(output);
  return l.empty() ? std::string() : l.back();
}

}  // namespace

std::vector<RestoredEntry> checked_restore(const std::string& tool_output) {
  std::vector<RestoredEntry> out;
  // What the tool said of each, in its order; "said_there" marks those it found in place
  // rather than put back.
  std::vector<bool> said_there;
  for (const std::string& l : lines_of(tool_output)) {
    RestoredEntry e;
    bool there = false;
    if (starts(l, "enabled ")) {
      e.what = "link " + l.substr(8);
      e.back = true;
    } else if (const std::string tail = " down, as it was";
               starts(l, "left ") && l.size() > 5 + tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
      e.what = "link " + l.substr(5, l.size() - 5 - tail.size());
      e.left_down = true;
    } else if (starts(l, "put back ")) {
      e.what = l.substr(9);
      e.back = true;
    } else if (starts(l, "already there: ")) {
      e.what = l.substr(15);
      e.back = there = true;
    } else if (const std::size_t colon = l.rfind(": ");
               starts(l, "Torvane: cannot put back ") && colon != std::string::npos && colon > 25) {
      e.what = l.substr(25, colon - 25);
      e.why = l.substr(colon + 2);
    } else if (starts(l, "Torvane: enable ") && l.find(": ", 16) != std::string::npos) {
      const std::size_t colon = l.find(": ", 16);
      e.what = "link " + l.substr(16, colon - 16);
      e.why = l.substr(colon + 2);
    } else {
      continue;
    }
    out.push_back(std::move(e));
    said_there.push_back(there);
  }
  // The kernel's word on each that the tool says is back.
  std::set<std::string> entries;
  std::vector<pal::linux_os::NlLink> links;
  const int e1 = pal::linux_os::entries_now(entries);
  const int e2 = pal::linux_os::links_now(links);
  for (std::size_t i = 0; i < out.size(); ++i) {
    RestoredEntry& e = out[i];
    if (!e.back) continue;
    const bool link = starts(e.what, "link ");
    if (link ? e2 != 0 : e1 != 0) {
      e.back = false;
      e.why = std::string("the kernel cannot be asked: ") + std::strerror(link ? e2 : e1);
      continue;
    }
    if (link) {
      e.back = false;
      for (const auto& l : links)
        if ("link " + l.name == e.what) e.back = (l.flags & IFF_UP) != 0;
      if (!e.back) e.why = "down again";
      continue;
    }
    e.back = entries.count(e.what) != 0;
    if (!e.back) e.why = said_there[i] ? "another one holds its place" : "put back, but gone again";
  }
  return out;
}

bool recorded_entries(std::vector<std::string>& out, std::vector<std::string>& left_down, std::string& why) {
  out.clear();
  left_down.clear();
  const pal::ProcessResult r = pal::os().run_process("Torvane show class=net", pal::os().exe_dir(),
                                                    pal::kDefaultRunTimeoutMs);
  if (r.status != pal::RunStatus::exited) {
    why = std::string("Torvane cannot be run: ") + std::strerror(r.error);
    return false;
  }
  if (r.exit_code != 0) {
    const std::string l = last_line(r.output);
    why = "Torvane show exited with " + std::to_string(r.exit_code) + (l.empty() ? "" : " (" + l + ")");
    return false;
  }
  const std::string head = "recorded link ", tail = " down before the block";
  for (const std::string& l : lines_of(r.output)) {
    if (starts(l, "recorded address ") || starts(l, "recorded route ")) out.push_back(l.substr(9));
    else if (starts(l, head) && l.size() > head.size() + tail.size() &&
             l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
      left_down.push_back(l.substr(head.size(), l.size() - head.size() - tail.size()));
  }
  return true;
}

std::vector<RestoredEntry> entries_back(const std::vector<std::string>& whats, bool& ok, std::string& why) {
  std::set<std::string> entries;
  const int e = pal::linux_os::entries_now(entries);
  ok = e == 0;
  if (!ok) why = std::string("the kernel cannot be asked: ") + std::strerror(e);
  std::vector<RestoredEntry> out;
  for (const std::string& w : whats) {
    RestoredEntry r;
    r.what = w;
    r.back = ok && entries.count(w) != 0;
    if (!ok) r.why = why;
    out.push_back(std::move(r));
  }
  return out;
}

std::string restored_line(const RestoredEntry& e) {
  if (e.left_down) return e.what + ": left down, as it was before the block";
  if (e.back) return e.what + (starts(e.what, "link ") ? ": up" : ": back");
  return e.what + ": not back" + (e.why.empty() ? "" : " (" + e.why + ")");
}

}  // namespace corvane
