// The policy texts and what each one does: the plug-in's record after set_policy (the policy
// suite) and the agent's verdict on the same text (the agent's check suite). One table for
// both, since both take the text through the same parser.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace policy_cases {

struct Case {
  // Must be unique and made of letters and digits, because the policy suite uses it as the name of
  // the generated test.
  const char* name;
  const char* text;
  // 0 means taken. A missing key gives -1 for net, -2 for block, -3 for audit and -4 for pop, and
  // net is looked at first: the empty text lacks all four and gives -1. A piece that does not
  // split into a key and a value gives -5, a define list without entries -7 and a special list
  // without entries -8.
  int code;
  // True exactly in the rows whose code is 0. In the refused rows the four numbers are 0, 3, 3, 1
  // and both lists are empty, whatever the text held before the bad piece.
  bool enable;
  // net is a sum of bits: internet 1, othernet 2, define 4, special 8, so internet with define
  // gives 5. The others hold one choice: block is card 1, ip 2, no 3; audit is yes_later 1,
  // yes_try 2, no 3; pop is once 1, repeat 2, always 3.
  int net, block, audit, pop;
  // Entries are split at ';' and empty ones are dropped, but blanks stay: ";a; b ;;c;" gives "a",
  // " b " and "c".
  std::vector<std::string> define, special;
  // In the check's reason when refused, in one of its warnings when taken; "" for none.
  const char* says;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// a failure then prints the name instead of raw bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid for its users.
inline const std::vector<Case>& all() {
  // Repeated keys differ: block, audit and pop take the last known value, net adds bits, and a
  // second define replaces the first list. An unknown value changes nothing, so
  // block=card,block=wall stays 1 while block=wall alone leaves the default 3. The presence check
  // is a plain substring search: "xnet=internet" satisfies it but sets no net bit. Empty parts
  // around '=' are dropped, so "net==internet" is taken, while "net=define:x=y" has three parts
  // and is refused.
  static const std::vector<Case> cases = {
      {"Basic", "net=othernet,block=card,audit=no,pop=once", 0, true, 2, 1, 3, 1, {}, {}, ""},
      {"AnyOrder", "pop=once,audit=no,block=card,net=othernet", 0, true, 2, 1, 3, 1, {}, {}, ""},
      {"IpYesTryRepeat", "net=internet,block=ip,audit=yes_try,pop=repeat", 0, true, 1, 2, 2, 2, {}, {},
       ""},
      {"YesLaterAlways", "net=othernet,block=no,audit=yes_later,pop=always", 0, true, 2, 3, 1, 3, {}, {},
       ""},
      {"NetBitsAddUp", "net=internet,net=define:a;b,block=ip,audit=no,pop=once", 0, true, 5, 2, 3, 1,
       {"a", "b"}, {}, ""},
      {"Special", "net=special:x,block=no,audit=no,pop=once", 0, true, 8, 3, 3, 1, {}, {"x"}, ""},
      {"Lists", "pop=always,net=define:a;b,net=special:x,block=ip,audit=yes_later", 0, true, 12, 2, 1, 3,
       {"a", "b"}, {"x"}, ""},
      {"AllFourNets",
       "net=internet,net=othernet,net=define:u1,net=special:10.0.0.1;10.0.0.2,block=card,"
       "audit=no,pop=once",
       0, true, 15, 1, 3, 1, {"u1"}, {"10.0.0.1", "10.0.0.2"}, ""},
      {"ListSeparatorsAndBlanks", "net=define:;a; b ;;c;,block=no,audit=no,pop=once", 0, true, 4, 3, 3, 1,
       {"a", " b ", "c"}, {}, ""},
      {"LastValueWins", "net=internet,block=card,block=ip,audit=yes_try,audit=no,pop=once,pop=always", 0,
       true, 1, 2, 3, 3, {}, {}, ""},
      {"UnknownValuesKeepDefaults", "net=intranet,block=wall,audit=maybe,pop=never", 0, true, 0, 3, 3, 1,
       {}, {}, "block=wall is not a known value"},
      {"UnknownValueAfterKnownKeepsKnown", "net=internet,block=card,block=wall,audit=no,pop=once", 0, true,
       1, 1, 3, 1, {}, {}, "block=wall is not a known value"},
      {"AuditYes", "net=internet,block=ip,audit=yes,pop=once", 0, true, 1, 2, 3, 1, {}, {},
       "audit=yes is not a known value"},
      {"PopTypo", "net=internet,block=no,audit=no,pop=twice", 0, true, 1, 3, 3, 1, {}, {}, "pop=twice"},
      {"NetTypo", "net=interent,block=ip,audit=no,pop=once", 0, true, 0, 2, 3, 1, {}, {},
       "watches for nothing"},
      {"BlankBeforeValue", "net= internet,block=card,audit=no,pop=once", 0, true, 0, 1, 3, 1, {}, {},
       "net= internet"},
      {"BlankAfterValue", "net=internet ,block=card,audit=no,pop=once", 0, true, 0, 1, 3, 1, {}, {},
       "net=internet "},
      {"BlankBeforeKey", " net=internet,block=card,audit=no,pop=once", 0, true, 0, 1, 3, 1, {}, {},
       "\" net\" is not known"},
      {"ValueCaseCounts", "net=Internet,block=CARD,audit=no,pop=once", 0, true, 0, 3, 3, 1, {}, {},
       "block=CARD"},
      {"PrefixCaseCounts", "net=Define:a,block=no,audit=no,pop=once", 0, true, 0, 3, 3, 1, {}, {},
       "Define:a"},
      {"UnknownKeyIgnored", "net=internet,mode=fast,block=card,audit=no,pop=once", 0, true, 1, 1, 3, 1, {},
       {}, "\"mode\" is not known"},
      {"EmptyPiecesDropped", ",net=internet,,block=card,audit=no,pop=once,", 0, true, 1, 1, 3, 1, {}, {},
       ""},
      {"DoubledEqualsDropped", "net==internet,,block=no,audit=no,pop=once,", 0, true, 1, 3, 3, 1, {}, {},
       ""},
      {"SecondDefineReplacesList", "net=define:a;b,net=define:c,block=no,audit=no,pop=once", 0, true, 4, 3,
       3, 1, {"c"}, {}, ""},
      {"Empty", "", -1, false, 0, 3, 3, 1, {}, {}, "net="},
      {"NoNet", "block=card,audit=no,pop=once", -1, false, 0, 3, 3, 1, {}, {}, "net="},
      {"NoBlock", "net=internet,audit=no,pop=once", -2, false, 0, 3, 3, 1, {}, {}, "block="},
      {"NoAudit", "net=internet,block=card,pop=once", -3, false, 0, 3, 3, 1, {}, {}, "audit="},
      {"NoPop", "net=internet,block=card,audit=yes_try", -4, false, 0, 3, 3, 1, {}, {}, "pop="},
      {"PresenceBySubstring", "xnet=internet,block=card,audit=no,pop=once", 0, true, 0, 1, 3, 1, {}, {},
       "\"xnet\" is not known"},
      // Refused at any piece: the record stays at its reset values, nothing before is kept.
      {"PieceWithoutEquals", "net=internet,block=card,audit=yes_try,pop=repeat,junk", -5, false, 0, 3, 3,
       1, {}, {}, "\"junk\""},
      {"BlockThenRefusedPiece", "net=internet,block=card,junk,audit=no,pop=once", -5, false, 0, 3, 3, 1,
       {}, {}, "\"junk\""},
      {"PieceWithEmptyValue", "net=,block=card,audit=no,pop=once", -5, false, 0, 3, 3, 1, {}, {},
       "\"net=\""},
      {"ThreePartsInDefine", "net=define:x=y,block=card,audit=no,pop=once", -5, false, 0, 3, 3, 1, {}, {},
       "define:x=y"},
      {"EmptyDefine", "net=define:,block=card,audit=no,pop=once", -7, false, 0, 3, 3, 1, {}, {},
       "define:"},
      {"DefineOnlySeparators", "block=ip,net=define:;;,audit=no,pop=once", -7, false, 0, 3, 3, 1, {}, {},
       "define:"},
      {"EmptySpecial", "net=internet,net=special:,block=card,audit=no,pop=once", -8, false, 0, 3, 3, 1,
       {}, {}, "special:"},
      {"OnlySeparatorsSpecial", "net=special:;;,block=no,audit=no,pop=once", -8, false, 0, 3, 3, 1, {},
       {}, "special:"},
      {"RefusedAfterALongGoodList",
       "net=define:a;b,net=special:x,block=ip,net=special:,audit=no,pop=once", -8, false, 0, 3, 3, 1, {},
       {}, "special:"},
  };
  return cases;
}

}  // namespace policy_cases
