// The policy text parsed on its own: what it would set, why it is refused, and the pieces
// that it takes without effect. The record's set_policy commits the result under its lock;
// the agent's configuration check turns the rest into its messages.
#pragma once

#include <vector>

#include "platform/HString.h"

struct HPolicyPiece {
  HString key;
  HString value;
};

struct HPolicyText {
  // 0 taken; -1 to -4 no "net=", "block=", "audit=" or "pop=" in the text; -5 a piece that is
  // not one key=value; -7 and -8 an empty define: or special: list.
  int mi_code = 0;
  HString mstr_refused;  // the piece refused (-5, -7, -8)

  // What the text sets (the record's reset values where it sets nothing).
  int mi_net_type = 0;
  int mi_block_type = 3;
  int mi_audit_type = 3;
  int mi_pop_type = 1;
  std::vector<HString> mvt_define_url;
  std::vector<HString> mvt_special_ip;

  // Pieces taken without effect: a key other than net, block, audit and pop, or a value
  // that is none of its key's.
  std::vector<HPolicyPiece> mvt_ignored;
  // define: and special: lists that a later list of the same kind replaced.
  std::vector<HPolicyPiece> mvt_replaced;
};

HPolicyText parse_policy_text(const HString& text);

// The policy text a keyword stands for ("qvt" and "super", "hwrm", in any case); empty when
// text is no keyword.
HString policy_keyword_text(const HString& text);
