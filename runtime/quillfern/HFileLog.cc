#include "platform/HFileLog.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "runtime/os/log_file.h"
#include "runtime/os/os.h"

namespace {

constexpr std::uint64_t kDefaultMaxFile = 10ull * 1024 * 1024;
constexpr int kDefaultMaxLine = 8192;

bool make_folder(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories also returns false for a folder that already exists, so the test is whether
  // the folder is there now.
  return std::filesystem::is_directory(folder, ec);
}

std::string to_local(const HString& p) {
  std::string s = p.get_str();
  for (char& c : s)
    if (c == '\\') c = '/';
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "YYYY-MM-DD hh:mm:ss.mmm " in local time.
std::string stamp(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1
  // ms, which becomes -1 s and 999 ms.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

}  // namespace

struct HFileLog::Impl {
  std::mutex m;
  bool shared = false;      // the process-wide logger: timestamps, folder from the Os
  std::string name;         // the name reported with every line
  std::string folder;
  std::string path;         // empty until the file's place is known
  std::uint64_t max_file = kDefaultMaxFile;
  int max_line = kDefaultMaxLine;
  pal::fs::LogFile file;

  void close_file() { file.close(); }

  // Opens the file on demand; a folder or file that cannot be made only costs the line.
  bool ensure_open() {
    if (file.is_open()) return true;
    if (shared && path.empty() && pal::os_installed()) {
      folder = pal::os().log_dir();
      path = folder + "/" + name + ".log";
    }
    if (path.empty()) return false;
    if (!make_folder(folder)) return false;
    return file.open(path, 0644, max_file);
  }
};

HFileLog::HFileLog() : impl_(std::make_unique<Impl>()) {}

HFileLog::~HFileLog() {
  if (impl_) impl_->close_file();
}

HFileLog& HFileLog::ins() {
  // Never freed: detached threads may still log while the process ends.
  static HFileLog* shared = [] {
    auto* l = new HFileLog();
    l->impl_->shared = true;
    l->impl_->name = "Quillfern";
    return l;
  }();
  return *shared;
}

HString HFileLog::get(int level, const char* module, int line) const {
  HString head(u"[");
  head << HString(level, 10) << HString(u"][") << HString(module ? module : "") << HString(u":")
       << HString(line, 10) << HString(u"] ");
  return head;
}

void HFileLog::log(const HString& line) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.m);
  const auto& units = line.units();
  std::size_t keep = units.size();
  if (d.max_line > 0 && keep > static_cast<std::size_t>(d.max_line)) {
    keep = static_cast<std::size_t>(d.max_line);
    // Never leave half of a surrogate pair behind.
    if (units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF) --keep;
  }
  std::string text = HStringUtil::utf16_to_utf8(std::u16string(units.begin(), units.begin() + keep));

  if (d.ensure_open()) {
    std::string out;
    if (d.shared) out = stamp(pal::os().now_ms());
    out += text;
    out.push_back('\n');
    d.file.append(out);
  }
  pal::emit_log_line(d.name, text);
}

void HFileLog::log_formatted(int level, const char* module, int line, const char* fmt,
                             const std::vector<FormatArg>& args) {
  HString text = get(level, module, line);
  text << format(fmt, args);
  log(text);
}

int HFileLog::set_path(const HString& folder, const HString& name) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.m);
  // Closing the old file makes the next line open the new one.
  d.close_file();
  d.folder = to_local(folder);
  d.name = name.get_str();
  d.path = d.folder + "/" + d.name + ".log";
  d.shared = false;
  // The result is ignored because ensure_open tries again at each line while no file is open.
  make_folder(d.folder);
  return 0;
}

int HFileLog::set_max_file_len(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->max_file = bytes;
  impl_->file.set_limit(bytes);
  return 0;
}

int HFileLog::set_max_line_len(int chars) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->max_line = chars;
  return 0;
}

// Expands %s, %d, %p and %%, without widths or flags. Arguments carry their own type, so a
// mismatch prints a marker and still uses up that argument, while a missing one prints
// "(missing)".
HString HFileLog::format(const char* fmt, const std::vector<FormatArg>& args) {
  HString::string_type out;
  if (!fmt) return HString();
  std::size_t next = 0;
  auto put = [&out](const HString& s) { out += s.units(); };
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      // Copy a run of plain text at once so that UTF-8 sequences stay together.
      const char* q = p;
      while (*q && *q != '%') ++q;
      put(HString(std::string(p, q)));
      // The loop's ++p then lands on the '%' or the terminator.
      p = q - 1;
      continue;
    }
    char conv = p[1];
    if (conv == '%') {
      out.push_back(u'%');
      ++p;
      continue;
    }
    if (conv != 's' && conv != 'd' && conv != 'p') {
      // Only the '%' is put out here; what follows is copied as plain text and no argument is
      // used. "%5d" thus stays "%5d", and a '%' at the very end is kept.
      out.push_back(u'%');  // not a conversion of ours: shown as written
      continue;
    }
    ++p;
    if (next >= args.size()) {
      put(HString("(missing)"));
      continue;
    }
    const FormatArg& a = args[next++];
    if (conv == 's') {
      if (const auto* s = std::get_if<HString>(&a))
        put(*s);
      else
        put(HString("(not %s)"));
    } else if (conv == 'd') {
      if (const auto* v = std::get_if<long long>(&a)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", *v);
        put(HString(buf));
      } else {
        put(HString("(not %d)"));
      }
    } else {
      if (const auto* v = std::get_if<const void*>(&a)) {
        // A null pointer gets the fixed text "(nil)" rather than 0x0.
        if (*v) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "0x%llx",
                        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(*v)));
          put(HString(buf));
        } else {
          put(HString("(nil)"));
        }
      } else {
        put(HString("(not %p)"));
      }
    }
  }
  return HString(out);
}
