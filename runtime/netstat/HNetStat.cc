// The connection-table library: snapshots of the installed Os's socket table.
#include "HNetStat.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/os/os.h"

namespace {
// IPv6 addresses are bracketed so that the port stays readable.
HString endpoint(const HString& ip, unsigned port) {
  HString out;
  if (ip.find(HString(":")) >= 0)
    out << HString("[") << ip << HString("]");
  else
    out << ip;
  out << HString(":") << HString(port);
  return out;
}
}  // namespace

HString HNetStatNode::get_print_str() const {
  HString out;
  out << mstr_proto << HString(" ") << endpoint(mstr_local_ip, mi_local_port) << HString(" -> ")
      << endpoint(mstr_remote_ip, mi_remote_port) << HString(" ") << mstr_state;
  return out;
}

int HNetStat::init() { return 0; }

namespace {
// The texts of a snapshot repeat: a machine has few local addresses, and protocol, state and
// many remote addresses come again and again. Each distinct text is converted once (ASCII
// widened unit by unit, anything else read as UTF-8) and then copied into the records.
class TextCache {
 public:
  enum Field { kProto, kLocal, kRemote, kState, kFields };

  // A text equal to the same field's last one (the common case) is found without a lookup.
  const HString& get(Field field, const std::string& s) {
    Last& last = last_[field];
    if (last.key && same(*last.key, s)) return *last.text;
    auto it = texts_.find(s);
    if (it == texts_.end()) {
      if (texts_.size() >= kMax) {
        texts_.clear();
        for (Last& l : last_) l = Last{};
      }
      it = texts_.emplace(s, convert(s)).first;
    }
    last = Last{&it->first, &it->second};
    return it->second;
  }

 private:
  // Equal texts, compared in place: a call to memcmp for each field of each record showed
  // at 100,000 records. Texts here are addresses and names, mostly 8 to 16 bytes.
  static bool same(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8 && n <= 16) {
      std::uint64_t x0, x1, y0, y1;
      std::memcpy(&x0, p, 8);
      std::memcpy(&y0, q, 8);
      std::memcpy(&x1, p + n - 8, 8);
      std::memcpy(&y1, q + n - 8, 8);
      return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n < 8) {
      for (std::size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return false;
      return true;
    }
    return std::memcmp(p, q, n) == 0;
  }

  struct Last {
    const std::string* key = nullptr;
    const HString* text = nullptr;
  };

  HString convert(const std::string& s) {
    for (unsigned char c : s)
      if (c >= 0x80) return HString(s);
    scratch_.assign(s.begin(), s.end());
    return HString(scratch_);
  }

  static constexpr std::size_t kMax = 4096;
  std::unordered_map<std::string, HString> texts_;
  Last last_[kFields];
  HString::string_type scratch_;
};
}  // namespace

int HNetStat::snap() {
  // Taken straight from the listing, without a table of its own in between; room for as
  // many sockets as last time and some more, as growing a large table costs copies.
  static std::atomic<std::size_t> last_count{0};
  const std::size_t hint = last_count.load(std::memory_order_relaxed);
  std::vector<HNetStatNode> nodes;
  if (hint) nodes.reserve(hint + hint / 8 + 16);
  TextCache texts;
  const int rc = pal::os().each_connection([&](const pal::SocketEntry& s) {
    // Each text copied straight into its place, not made empty first and then assigned.
    nodes.emplace_back(texts.get(TextCache::kProto, s.proto), texts.get(TextCache::kLocal, s.local_ip),
                       s.local_port, texts.get(TextCache::kRemote, s.remote_ip), s.remote_port,
                       texts.get(TextCache::kState, s.state), s.inode);
  });
  if (rc != 0) return rc;  // the previous snapshot stays as it was
  last_count.store(nodes.size(), std::memory_order_relaxed);
  mvt_node = std::move(nodes);
  return 0;
}
