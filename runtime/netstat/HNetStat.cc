// The connection-table library: snapshots of the installed Os's socket table.
#include "HNetStat.h"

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
// widened unit by unit, anything else read as UTF-8) and then copied into the records; a
// table taken again keeps its records' buffers.
class TextCache {
 public:
  enum Field { kProto, kLocal, kRemote, kState, kFields };

  // A text equal to the same field's last one (the common case) is found without a lookup.
  const HString& get(Field field, const std::string& s) {
    Last& last = last_[field];
    if (last.key && *last.key == s) return *last.text;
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
  std::vector<pal::SocketEntry> sockets;
  const int rc = pal::os().connections(sockets);
  if (rc != 0) return rc;  // the previous snapshot stays as it was
  mvt_node.resize(sockets.size());
  TextCache texts;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const pal::SocketEntry& s = sockets[i];
    HNetStatNode& n = mvt_node[i];
    n.mstr_proto = texts.get(TextCache::kProto, s.proto);
    n.mstr_local_ip = texts.get(TextCache::kLocal, s.local_ip);
    n.mi_local_port = s.local_port;
    n.mstr_remote_ip = texts.get(TextCache::kRemote, s.remote_ip);
    n.mi_remote_port = s.remote_port;
    n.mstr_state = texts.get(TextCache::kState, s.state);
    n.mi_inode = s.inode;
  }
  return 0;
}
