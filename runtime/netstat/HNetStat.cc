// The connection-table library: snapshots of the installed Os's socket table.
#include "HNetStat.h"

#include <string>
#include <utility>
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
// Addresses are ASCII: widened unit by unit into a reused buffer, so that each record's text
// costs one allocation of its exact size at most, and no UTF-8 decoding.
HString ascii_text(const std::string& s, HString::string_type& scratch) {
  scratch.assign(s.begin(), s.end());
  return HString(scratch);
}

// The protocol and state names repeat from one socket to the next: converted once each.
class NameCache {
 public:
  const HString& get(const std::string& s) {
    for (const auto& [name, text] : names_)
      if (name == s) return text;
    return names_.emplace_back(s, HString(s)).second;
  }

 private:
  std::vector<std::pair<std::string, HString>> names_;
};
}  // namespace

int HNetStat::snap() {
  std::vector<pal::SocketEntry> sockets;
  const int rc = pal::os().connections(sockets);
  if (rc != 0) return rc;  // the previous snapshot stays as it was
  mvt_node.clear();
  mvt_node.reserve(sockets.size());
  NameCache names;
  HString::string_type scratch;
  for (const pal::SocketEntry& s : sockets) {
    HNetStatNode& n = mvt_node.emplace_back();
    n.mstr_proto = names.get(s.proto);
    n.mstr_local_ip = ascii_text(s.local_ip, scratch);
    n.mi_local_port = s.local_port;
    n.mstr_remote_ip = ascii_text(s.remote_ip, scratch);
    n.mi_remote_port = s.remote_port;
    n.mstr_state = names.get(s.state);
    n.mi_inode = s.inode;
  }
  return 0;
}
