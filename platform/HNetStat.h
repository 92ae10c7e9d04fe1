// The connection-table library: a snapshot of the machine's TCP and UDP sockets.
#pragma once

#include <cstdint>
#include <vector>

#include "HString.h"

class HNetStatNode {
 public:
  HString mstr_proto;        // "TCP", "TCP6", "UDP", "UDP6"
  HString mstr_local_ip;
  unsigned int mi_local_port = 0;
  HString mstr_remote_ip;
  unsigned int mi_remote_port = 0;
  HString mstr_state;        // as ss names them: "ESTAB", "LISTEN", ...; UDP "UNCONN" or "ESTAB"
  unsigned int mi_inode = 0;
  // "TCP 10.0.0.2:51000 -> 10.0.0.1:443 ESTAB" on one line.
  HString get_print_str() const;
};

class HNetStat {
 public:
  int init();
  // Replaces the node list by a fresh snapshot; 0 on success.
  int snap();
  std::vector<HNetStatNode> mvt_node;
};
