/*
 * Pins down the behaviour of HString, which holds UTF-16 units and takes in and gives out UTF-8.
 * Most tests run a table of rows through one operation and compare the result as UTF-8, with
 * SCOPED_TRACE naming the failing row. The HStringRoomTest group looks at storage: up to kRoom
 * units lie inside the object and longer texts elsewhere, so it works at kRoom and one to either
 * side, where a text changes place. Its helpers in_place, letters and expect_text check the
 * location, make texts of a given length and compare content, length and ending 0.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/HString.h"

namespace {

std::string s(const HString& h) { return h.get_str(); }

std::vector<std::string> strs(const std::vector<HString>& v) {
  std::vector<std::string> out;
  for (const auto& h : v) out.push_back(h.get_str());
  return out;
}

// A null pointer gives an empty text. Decimal output carries a minus sign, while radix 16 shows
// the 32 bits of the int, so -1 becomes ffffffff. INT_MIN is there because its positive
// counterpart does not fit in an int.
TEST(HStringTest, ConstructorsGiveTheirText) {
  struct Case {
    HString value;
    const char* text;
  } cases[] = {
      {HString(), ""},
      {HString(static_cast<const char*>(nullptr)), ""},
      {HString(L"wide"), "wide"},
      {HString(u"utf16"), "utf16"},
      {HString(std::string("narrow")), "narrow"},
      {HString(true), "true"},
      {HString(false), "false"},
      {HString(0u), "0"},
      {HString(4294967295u), "4294967295"},
      {HString(18446744073709551615ull), "18446744073709551615"},
      {HString(0, 10), "0"},
      {HString(-12, 10), "-12"},
      {HString(INT_MIN, 10), "-2147483648"},
      {HString(INT_MAX, 10), "2147483647"},
      {HString(255, 16), "ff"},
      {HString(-1, 16), "ffffffff"},
      {HString(5, 2), "101"},
      {HString(35, 36), "z"},
      {HString(-5, 0), "-5"},  // a radix out of range is decimal
      {HString(-5, 37), "-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(s(c.value), c.text);
}

// Both operators must return the object itself and not a copy, or the later parts of a chain would
// be appended to a temporary and lost.
TEST(HStringTest, AppendingReturnsTheSameObject) {
  HString a(u"a");
  HString& r = (a << HString(u"b") << HString(u"c"));
  EXPECT_EQ(&r, &a);
  EXPECT_EQ(&(a += HString(u"d")), &a);
  EXPECT_EQ(s(a), "abcd");
  EXPECT_EQ(s(HString(u"x") + HString(u"y")), "xy");
  EXPECT_TRUE(HString(u"x") == HString("x"));
  EXPECT_TRUE(HString(u"x") != HString("X"));
}

// A false case_counts folds ASCII letters for both comparisons. An empty text is a prefix of
// anything, and a prefix longer than the text is a plain false, not a read past the end.
TEST(HStringTest, CaseModes) {
  struct Case {
    const char* text;
    const char* other;
    bool case_counts;
    bool equal;
    bool begins;
  } cases[] = {
      {"Hello", "hello", false, true, true},
      {"Hello", "hello", true, false, false},
      {"Hello", "He", true, false, true},
      {"Hello", "hE", false, false, true},
      {"He", "Hello", false, false, false},
      {"", "", true, true, true},
      {"abc", "", true, false, true},
      {"\xC3\x89", "\xC3\xA9", false, false, false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.other);
    EXPECT_EQ(HString(c.text).is_equal(HString(c.other), c.case_counts), c.equal);
    EXPECT_EQ(HString(c.text).is_begin_by(HString(c.other), c.case_counts), c.begins);
  }
}

// Positions count from 0 and -1 means not found. A negative start is taken as 0. An empty search
// text is found at the start position as long as that is no greater than the length: at 3 in
// "abc", but not at 4.
TEST(HStringTest, Find) {
  struct Case {
    const char* hay;
    const char* sub;
    int pos;
    int want;
  } cases[] = {
      {"abcabc", "bc", 0, 1},  {"abcabc", "bc", 2, 4},  {"abcabc", "bc", 5, -1},
      {"abc", "d", 0, -1},     {"abc", "", 0, 0},       {"abc", "", 3, 3},
      {"abc", "", 4, -1},      {"abc", "a", -5, 0},     {"abc", "c", 100, -1},
      {"ABC", "b", 0, -1},     {"", "a", 0, -1},        {"ab", "abc", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hay) + " / " + c.sub + " @" + std::to_string(c.pos));
    EXPECT_EQ(HString(c.hay).find(HString(c.sub), c.pos), c.want);
  }
}

// The separators are a set of single characters, not one string: ", " cuts "x=1, y=2" at the comma
// and again at the blank, and the empty item between them is dropped. With no separators the whole
// text is one item.
TEST(HStringTest, SplitDropsEmptyItemsAndReplacesTheList) {
  struct Case {
    const char* text;
    const char* seps;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,,c", ",", {"a", "b", "c"}},
      {",a,", ",", {"a"}},
      {"a;b,c", ";,", {"a", "b", "c"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"abc", ",", {"abc"}},
      {"abc", "", {"abc"}},
      {"x=1, y=2", ", ", {"x=1", "y=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " by " + c.seps);
    // The list starts with an entry so that a split which merely appends would be noticed; the
    // return value is the new item count.
    std::vector<HString> out = {HString(u"stale")};
    int n = HString(c.text).get_vt_str_by_sep(out, HString(c.seps));
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_EQ(strs(out), c.want);
  }
}

// The argument is a set of characters removed from both ends: "xxaxyx" with "xy" loses xx in front
// and xyx behind. Blanks inside the text stay, and an empty set removes nothing.
TEST(HStringTest, Trims) {
  struct Case {
    const char* text;
    const char* chars;  // null: the default blanks
    const char* want;
  } cases[] = {
      {"  a b \t\r\n", nullptr, "a b"},
      {"a", nullptr, "a"},
      {" \t\r\n ", nullptr, ""},
      {"", nullptr, ""},
      {"xxaxyx", "xy", "a"},
      {"xax", "", "xax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HString original(c.text);
    HString copy = c.chars ? original.get_trim_both(HString(c.chars)) : original.get_trim_both();
    EXPECT_EQ(s(copy), c.want);
    EXPECT_EQ(s(original), c.text);  // the copying form leaves its source alone
    // The same row through the changing form, which must give the same text and return its own
    // object.
    HString in_place(c.text);
    HString& r = c.chars ? in_place.trim_both(HString(c.chars)) : in_place.trim_both();
    EXPECT_EQ(&r, &in_place);
    EXPECT_EQ(s(in_place), c.want);
  }
}

// Matches are taken from left to right without overlap: in "aaa" the first two letters become b,
// the search goes on at the third, and the result is "ba" with a count of 1. An empty search text
// replaces nothing, so it cannot match at every position.
TEST(HStringTest, ReplaceEx) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    bool case_counts;
    const char* want;
    int count;
  } cases[] = {
      {"aAbA", "a", "x", true, "xAbA", 1},
      {"aAbA", "a", "x", false, "xxbx", 3},
      {"aaa", "aa", "b", true, "ba", 1},
      {"abc", "", "x", true, "abc", 0},
      {"a b c", " ", "%20", true, "a%20b%20c", 2},
      {"ABC", "abc", "z", false, "z", 1},
      {"aa", "a", "aa", true, "aaaa", 2},  // the replacement is not searched again
      {"abc", "d", "x", true, "abc", 0},
      {"say \"hi\"", "\"", "%22", true, "say %22hi%22", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.from + " -> " + c.to);
    HString t(c.text);
    EXPECT_EQ(t.replace_ex(HString(c.from), HString(c.to), c.case_counts), c.count);
    EXPECT_EQ(s(t), c.want);
  }
}

// Counts out of range are clamped. Resize never pads, so 10 leaves "abcd" whole, and a negative
// size empties the text; cut_first takes a negative count as 0 and one past the end as everything.
TEST(HStringTest, ResizeAndCutFirstStayInBounds) {
  struct Case {
    bool cut;  // cut_first, else resize
    int n;
    const char* want;
  } cases[] = {
      {false, 2, "ab"}, {false, 4, "abcd"}, {false, 10, "abcd"}, {false, 0, ""},
      {false, -1, ""},  {true, 1, "bcd"},   {true, 4, ""},       {true, 10, ""},
      {true, 0, "abcd"}, {true, -3, "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.cut ? "cut_first " : "resize ") + std::to_string(c.n));
    HString t(u"abcd");
    if (c.cut)
      t.cut_first(c.n);
    else
      t.resize(c.n);
    EXPECT_EQ(s(t), c.want);
    EXPECT_EQ(t.length(), static_cast<int>(std::string(c.want).size()));
  }
}

TEST(HStringTest, Wrapping) {
  EXPECT_EQ(s(HString(u"12:00").get_include_str(HString(u"["), HString(u"]"))), "[12:00]");
  EXPECT_EQ(s(HString(u"http://x/").get_include_double_quotation()), "\"http://x/\"");
  EXPECT_EQ(s(HString().get_include_double_quotation()), "\"\"");
}

// Characters above U+FFFF take two units: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
// give 0xD83D and lower ten 0xDE00. The last row uses U+10FFFF, the highest code point; its
// literal is split because the b would otherwise be read as part of the hex escape.
TEST(HStringTest, Utf8RoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},  // one pair for U+1F600
      {"a\xF4\x8F\xBF\xBF" "b", std::u16string{u'a', 0xDBFF, 0xDFFF, u'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    HString h(c.utf8);
    EXPECT_EQ(std::u16string(h.units().begin(), h.units().end()), c.units);
    EXPECT_EQ(h.get_str(), c.utf8);
  }
}

TEST(HStringTest, InvalidUtf8BecomesReplacementCharacters) {
  const std::u16string bad(1, 0xFFFD);
  struct Case {
    std::string utf8;
  } cases[] = {
      {"\xFF"},               // never a lead byte
      {"\x80"},               // a lone continuation
      {"\xC0\xAF"},           // an overlong '/'
      {"\xE0\x80\xAF"},       // an overlong '/' in three bytes
      {"\xED\xA0\x80"},       // a surrogate written as UTF-8
      {"\xF4\x90\x80\x80"},   // above U+10FFFF
      {"\xE2\x82"},           // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    // The brackets show that decoding resumes properly: the sequence cut short, for one, must not
    // swallow the > that follows it.
    HString h("<" + c.utf8 + ">");
    std::u16string u(h.units().begin(), h.units().end());
    // At least one replacement must stand between the brackets; how many there are for one bad
    // sequence is left open. Stopping here also keeps front() and back() off an empty string.
    ASSERT_GE(u.size(), 3u);
    EXPECT_EQ(u.front(), u'<');
    EXPECT_EQ(u.back(), u'>');
    for (std::size_t i = 1; i + 1 < u.size(); ++i) EXPECT_EQ(u[i], 0xFFFD) << "unit " << i;
    // What comes back out is valid UTF-8 with no trace of the decoded-away character.
    EXPECT_EQ(h.get_str().find('/'), std::string::npos);
    // Reading the output back gives the same units, so repeated conversion does not change the
    // text further.
    EXPECT_EQ(HString(h.get_str()).units(), h.units());
  }
}

// The other direction: a half pair has no UTF-8 form, so it is written as U+FFFD, the bytes EF BF
// BD. In the last row the letter between the halves keeps them from being joined into one
// character.
TEST(HStringTest, LoneSurrogatesWriteAsReplacement) {
  struct Case {
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {std::u16string{0xD83D}, "\xEF\xBF\xBD"},
      {std::u16string{0xDE00, u'a'}, "\xEF\xBF\xBD" "a"},
      {std::u16string{0xD83D, u'a', 0xDE00}, "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    HString h(HString::string_type(c.units.begin(), c.units.end()));
    EXPECT_EQ(h.get_str(), c.utf8);
  }
}

}  // namespace

namespace {

// Whether the text's units lie inside the object itself (no allocation).
bool in_place(const HString& h) {
  // Compares addresses as bytes: the text is in place when its first unit lies between the start
  // and the end of the object.
  const auto* p = reinterpret_cast<const unsigned char*>(h.wc_str());
  const auto* o = reinterpret_cast<const unsigned char*>(&h);
  return p >= o && p < o + sizeof(HString);
}

// n units "a".."z" over again, so that a unit out of place shows.
std::string letters(int n) {
  std::string out;
  // The alphabet repeats after 26 units, so letters(28) ends in "zab". Tests that need a letter to
  // occur once must stay within 26.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// The text, its length and its ending 0 as wc_str() gives them.
void expect_text(const HString& h, const std::string& want) {
  EXPECT_EQ(h.get_str(), want);
  // Compares units with bytes, which holds only for ASCII texts such as those passed in here.
  EXPECT_EQ(h.length(), static_cast<int>(want.size()));
  EXPECT_EQ(h.wc_str()[want.size()], HChar(0));
}

}  // namespace

TEST(HStringRoomTest, EveryDottedIPv4AddressPortAndStateStaysInPlace) {
  for (const char* text : {"", "0.0.0.0", "127.0.0.1", "198.18.200.100", "255.255.255.255", "65535",
                           "ESTAB", "CLOSE_WAIT", "UNCONN", "TCP6"}) {
    SCOPED_TRACE(text);
    const HString h(text);
    EXPECT_TRUE(in_place(h));
    const HString copy(h);
    EXPECT_TRUE(in_place(copy));
    expect_text(copy, text);
  }
  // One unit past the room must lie outside the object, which also shows that in_place can answer
  // false.
  EXPECT_FALSE(in_place(HString(letters(HString::kRoom + 1))));
}

// Copy, move and their assignments at the room's edges, each way between room and heap.
TEST(HStringRoomTest, CopyAndMoveAtTheRoomsEdges) {
  // Paired with each other, these sizes cover a text in the room or on the heap replacing either
  // kind.
  const int sizes[] = {0, 1, HString::kRoom - 1, HString::kRoom, HString::kRoom + 1, 40};
  for (int from : sizes) {
    for (int onto : sizes) {
      SCOPED_TRACE(std::to_string(from) + " onto " + std::to_string(onto));
      const std::string a = letters(from);
      const HString src(a);
      EXPECT_EQ(in_place(src), from <= HString::kRoom);

      // The extra mark makes the old text differ from the source even at equal sizes, and puts a
      // target of kRoom letters just past the room.
      HString copied(letters(onto) + "!");
      copied = src;
      expect_text(copied, a);
      expect_text(src, a);
      // A short text copied never allocates, whatever the target held before.
      if (from <= HString::kRoom) {
        EXPECT_TRUE(in_place(copied));
      }

      // Moves from a copy, so that src stays whole. A text inside the object cannot be handed over
      // by pointer, so its units must be copied and the source emptied all the same.
      HString moved_from(src);
      HString moved(letters(onto));
      moved = std::move(moved_from);
      expect_text(moved, a);
      expect_text(moved_from, "");  // NOLINT(bugprone-use-after-move): left empty, usable
      moved_from += HString(u"again");
      expect_text(moved_from, "again");

      // Covers move construction, where the target has no earlier text to give up, unlike the
      // assignment above.
      HString built(HString(a.c_str()));
      HString taken(std::move(built));
      expect_text(taken, a);
      expect_text(built, "");  // NOLINT(bugprone-use-after-move)
    }
  }
}

// Source and target are one object here. An assignment that released or emptied the target first
// would lose the text it is about to read.
TEST(HStringRoomTest, SelfAssignmentKeepsTheText) {
  for (int n : {0, HString::kRoom, HString::kRoom + 1, 40}) {
    SCOPED_TRACE(n);
    HString h(letters(n));
    const HString& same = h;
    h = same;
    expect_text(h, letters(n));
    HString& alias = h;
    h = std::move(alias);
    expect_text(h, letters(n));
    // At kRoom letters the doubled text no longer fits, so the source moves to new storage while
    // it is being appended.
    h += same;  // appending itself, also where that grows it past the room
    expect_text(h, letters(n) + letters(n));
    // The second step appends h as it stands after the x was added: starting from "ab", the text
    // becomes "abx" and then "abxabx".
    h << HString(u"x") << h;
    expect_text(h, letters(n) + letters(n) + "x" + letters(n) + letters(n) + "x");
  }
}

// Growing past the room unit by unit and at once, then shrinking back by every means.
TEST(HStringRoomTest, GrowsPastTheRoomAndShrinks) {
  HString h;
  std::string want;
  for (int i = 0; i < 70; ++i) {
    // Takes the letter at index i alone, so the text grows by one unit a round and must leave the
    // object exactly when it exceeds kRoom.
    const std::string unit = letters(i + 1).substr(static_cast<std::size_t>(i), 1);
    h << HString(unit);
    want += unit;
    expect_text(h, want);
    EXPECT_EQ(in_place(h), i + 1 <= HString::kRoom) << i;
  }
  // The field how selects the operation in the loop below. The cut_first row from 40 by 39 keeps
  // only index 39, and 39 % 26 is 13, the letter n.
  struct Case {
    const char* how;
    int size;  // the text's size before
    int n;
    std::string want;
  } cases[] = {
      {"resize", HString::kRoom + 1, HString::kRoom, letters(HString::kRoom)},
      {"resize", 40, 0, ""},
      {"cut_first", HString::kRoom + 1, 1, letters(HString::kRoom + 1).substr(1)},
      {"cut_first", 40, 39, "n"},
      {"trim", HString::kRoom + 3, 0, letters(HString::kRoom + 1).substr(1)},
      {"replace", HString::kRoom + 1, 0, letters(HString::kRoom)},
      {"assign", 40, HString::kRoom, letters(HString::kRoom)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.size));
    HString t(letters(c.size));
    // A std::string, so that == compares the characters and not the addresses of two literals.
    const std::string how = c.how;
    if (how == "resize") t.resize(c.n);
    if (how == "cut_first") t.cut_first(c.n);
    if (how == "trim") {
      // Replaces the text made above: kRoom letters with a blank at each end, two units past the
      // room, which trimming brings back to exactly kRoom.
      t = HString(" " + letters(c.size - 2).substr(1) + "\t");
      t.trim_both();
    }
    if (how == "replace") {
      // Removes the last letter by searching for it. The count of 1 needs that letter to be
      // unique, so kRoom + 1 must not exceed 26; a larger room would need another text here.
      EXPECT_EQ(t.replace_ex(HString(letters(c.size).substr(HString::kRoom)), HString(""), true), 1);
    }
    if (how == "assign") t = HString(letters(c.n));
    expect_text(t, c.want);
    // Grown again past where it was, the text is whole.
    t += HString(letters(50));
    expect_text(t, c.want + letters(50));
  }
}
