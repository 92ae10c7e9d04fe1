#include "policy/HPolicyText.h"

#include <utility>

namespace {

struct Word {
  const char* text;
  int code;
};

// The code of value among the words, or 0 when it is none of them.
int code_of(const HString& value, const Word* words, int count) {
  for (int i = 0; i < count; ++i)
    if (value == HString(words[i].text)) return words[i].code;
  return 0;
}

// Codes in these tables start at 1, because code_of returns 0 for a word that is not listed.
const Word kBlock[] = {{"card", 1}, {"ip", 2}, {"no", 3}};
const Word kAudit[] = {{"yes_later", 1}, {"yes_try", 2}, {"no", 3}};
const Word kPop[] = {{"once", 1}, {"repeat", 2}, {"always", 3}};

}  // namespace

HString policy_keyword_text(const HString& text) {
  if (text.is_equal(HString("qvt"), false) || text.is_equal(HString("super"), false))
    return HString("net=othernet,block=card,audit=no,pop=once");
  if (text.is_equal(HString("hwrm"), false)) return HString("net=internet,block=card,audit=yes_try,pop=always");
  return HString();
}

HPolicyText parse_policy_text(const HString& text) {
  HPolicyText out;
  static const Word kRequired[] = {{"net=", -1}, {"block=", -2}, {"audit=", -3}, {"pop=", -4}};
  // A substring search over the whole text, in table order: a text lacking both "block=" and
  // "pop=" returns -2.
  for (const Word& r : kRequired)
    if (text.find(HString(r.text), 0) < 0) {
      out.mi_code = r.code;
      return out;
    }

  const HString define_prefix("define:");
  const HString special_prefix("special:");
  bool have_define = false, have_special = false;
  HPolicyPiece define_piece, special_piece;
  std::vector<HString> pieces;
  text.get_vt_str_by_sep(pieces, HString(","));
  for (const HString& piece : pieces) {
    std::vector<HString> parts;
    piece.get_vt_str_by_sep(parts, HString("="));
    // A value cannot contain "=" itself: "net=define:a=b" splits into three parts and is refused
    // with -5.
    if (parts.size() != 2) {
      out.mi_code = -5;
      out.mstr_refused = piece;
      return out;
    }
    HPolicyPiece kv{parts[0], parts[1]};
    const HString& key = kv.key;
    const HString& value = kv.value;
    int code = 0;
    if (key == HString("net")) {
      if (value == HString("internet")) {
        // The net bits add up over several pieces: "net=internet" and "net=special:h" together
        // give 1 | 8 = 9.
        out.mi_net_type |= 1;
      } else if (value == HString("othernet")) {
        out.mi_net_type |= 2;
      } else if (value.is_begin_by(define_prefix, true) || value.is_begin_by(special_prefix, true)) {
        const bool define = value.is_begin_by(define_prefix, true);
        HString rest = value;
        rest.cut_first((define ? define_prefix : special_prefix).length());
        std::vector<HString>& list = define ? out.mvt_define_url : out.mvt_special_ip;
        rest.get_vt_str_by_sep(list, HString(";"));
        if (list.empty()) {
          out.mi_code = define ? -7 : -8;
          out.mstr_refused = piece;
          return out;
        }
        bool& had = define ? have_define : have_special;
        HPolicyPiece& last = define ? define_piece : special_piece;
        // last still holds the previous list of this kind here, so it must be saved before kv
        // overwrites it.
        if (had) out.mvt_replaced.push_back(last);
        had = true;
        last = kv;
        out.mi_net_type |= define ? 4 : 8;
      } else {
        out.mvt_ignored.push_back(kv);
      }
      continue;
    }
    if (key == HString("block")) {
      code = code_of(value, kBlock, 3);
      // An unknown word keeps the earlier value; of several valid pieces the last wins, so
      // "block=card,block=ip" ends as 2.
      if (code) out.mi_block_type = code;
    } else if (key == HString("audit")) {
      code = code_of(value, kAudit, 3);
      if (code) out.mi_audit_type = code;
    } else if (key == HString("pop")) {
      code = code_of(value, kPop, 3);
      if (code) out.mi_pop_type = code;
    }
    // An unknown key also arrives with code 0. key and value refer into kv, so it is moved only
    // after their last use.
    if (!code) out.mvt_ignored.push_back(std::move(kv));
  }
  return out;
}
