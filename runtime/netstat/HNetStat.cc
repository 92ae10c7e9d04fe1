// The connection-table library: snapshots of the installed Os's socket table.
#include "HNetStat.h"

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

int HNetStat::snap() {
  std::vector<pal::SocketEntry> sockets;
  const int rc = pal::os().connections(sockets);
  if (rc != 0) return rc;  // the previous snapshot stays as it was
  mvt_node.clear();
  mvt_node.reserve(sockets.size());
  for (const pal::SocketEntry& s : sockets) {
    HNetStatNode n;
    n.mstr_proto = HString(s.proto);
    n.mstr_local_ip = HString(s.local_ip);
    n.mi_local_port = s.local_port;
    n.mstr_remote_ip = HString(s.remote_ip);
    n.mi_remote_port = s.remote_port;
    n.mstr_state = HString(s.state);
    n.mi_inode = s.inode;
    mvt_node.push_back(std::move(n));
  }
  return 0;
}
