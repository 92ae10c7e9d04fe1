#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/HArchive.h"
#include "tests/unit/quillfern/world_view.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qftest::WorldView;

Bytes read_bytes(const std::string& path) {
  std::string s = qftest::slurp(path);
  return Bytes(s.begin(), s.end());
}

void write_bytes(const std::string& path, const Bytes& b) {
  qftest::spit(path, std::string(b.begin(), b.end()));
}

// The offsets checked below follow from the order of the writes: four ints fill bytes 0 to 15, two
// 64-bit values 16 to 31, two bools 32 and 33, the count of the empty text 34 to 37, and the text
// "A" 38 to 43.
TEST(ArchiveMemTest, RoundTripInLittleEndian) {
  HArchiveMem a;
  a.begin_write();
  EXPECT_TRUE(a.mb_write);
  for (int v : {0x01020304, INT_MIN, -1, 0}) EXPECT_EQ(a.write_basic(v), 0);
  for (std::int64_t v : {std::int64_t{INT64_MIN}, std::int64_t{0x0102030405060708}})
    EXPECT_EQ(a.write_basic(v), 0);
  EXPECT_EQ(a.write_basic(true), 0);
  EXPECT_EQ(a.write_basic(false), 0);
  // An empty text, a plain one, and one with an accented letter and an emoji, which takes two
  // UTF-16 units. A text is stored as a 4-byte count of units followed by two bytes per unit.
  const HString texts[] = {HString(), HString(u"A"), HString("h\xC3\xA9llo \xF0\x9F\x98\x80")};
  for (const auto& t : texts) EXPECT_EQ(a.write_basic(t), 0);
  a.end();
  EXPECT_FALSE(a.mb_write);

  const Bytes& img = a.image();
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 4), (Bytes{4, 3, 2, 1}));
  // INT64_MIN has only its top bit set, so in little-endian order the 0x80 comes last.
  EXPECT_EQ(Bytes(img.begin() + 16, img.begin() + 24), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(Bytes(img.begin() + 24, img.begin() + 32), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Bytes(img.begin() + 32, img.begin() + 34), (Bytes{1, 0}));
  EXPECT_EQ(Bytes(img.begin() + 38, img.begin() + 44), (Bytes{1, 0, 0, 0, 'A', 0}));

  HArchiveMem r;
  r.begin_read(img);
  for (int want : {0x01020304, INT_MIN, -1, 0}) {
    // Starts at a value that is not among the expected ones, so a read that returned 0 without
    // storing anything would be noticed. The bools below start at the opposite of what they should
    // become for the same reason.
    int v = 7;
    EXPECT_EQ(r.read_basic(v), 0);
    EXPECT_EQ(v, want);
  }
  for (std::int64_t want : {std::int64_t{INT64_MIN}, std::int64_t{0x0102030405060708}}) {
    std::int64_t v = 7;
    EXPECT_EQ(r.read_basic(v), 0);
    EXPECT_EQ(v, want);
  }
  bool b1 = false, b2 = true;
  EXPECT_EQ(r.read_basic(b1), 0);
  EXPECT_EQ(r.read_basic(b2), 0);
  EXPECT_TRUE(b1);
  EXPECT_FALSE(b2);
  for (const auto& want : texts) {
    // The old text must be replaced, also when the stored one is empty.
    HString t(u"stale");
    EXPECT_EQ(r.read_basic(t), 0);
    EXPECT_EQ(t, want);
  }
  // The reads used up exactly what the writes produced; a different width on either side would
  // leave bytes over or run short.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ArchiveMemTest, WritesNeedAnOpenImage) {
  HArchiveMem a;
  EXPECT_FALSE(a.mb_write);
  EXPECT_NE(a.write_basic(1), 0);
  EXPECT_NE(a.write_basic(HString(u"x")), 0);
  // An image opened for reading refuses writes as well, and its four bytes stay as they are.
  a.begin_read(Bytes{1, 0, 0, 0});
  EXPECT_NE(a.write_basic(true), 0);
  EXPECT_EQ(a.image().size(), 4u);
}

// A read that does not fit fails, leaves its target and the position alone.
TEST(ArchiveMemTest, ReadsPastTheEndFail) {
  // In the text cases with a full count, the count itself can be read and only the units are
  // short: a count of 2 needs 4 bytes where 2 are left. The huge counts guard the size arithmetic:
  // 0xFFFFFFFF is -1 as a signed int, and 0x7FFFFFFE doubled no longer fits one.
  struct Case {
    const char* what;
    Bytes image;
    std::function<int(HArchiveMem&)> read;
  } cases[] = {
      {"int of 3", {1, 2, 3}, [](HArchiveMem& a) { int v = 42; int r = a.read_basic(v); EXPECT_EQ(v, 42); return r; }},
      {"int64 of 7", {1, 2, 3, 4, 5, 6, 7}, [](HArchiveMem& a) { std::int64_t v = 42; int r = a.read_basic(v); EXPECT_EQ(v, 42); return r; }},
      {"bool of 0", {}, [](HArchiveMem& a) { bool v = true; int r = a.read_basic(v); EXPECT_TRUE(v); return r; }},
      {"text count of 3", {1, 0, 0}, [](HArchiveMem& a) { HString v(u"keep"); int r = a.read_basic(v); EXPECT_EQ(v, HString(u"keep")); return r; }},
      {"text of 2 with 1 unit", {2, 0, 0, 0, 'a', 0}, [](HArchiveMem& a) { HString v(u"keep"); int r = a.read_basic(v); EXPECT_EQ(v, HString(u"keep")); return r; }},
      {"text with odd byte", {1, 0, 0, 0, 'a'}, [](HArchiveMem& a) { HString v(u"keep"); int r = a.read_basic(v); EXPECT_EQ(v, HString(u"keep")); return r; }},
      {"huge text count", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, [](HArchiveMem& a) { HString v(u"keep"); int r = a.read_basic(v); EXPECT_EQ(v, HString(u"keep")); return r; }},
      {"huge count, no data", {0xFE, 0xFF, 0xFF, 0x7F}, [](HArchiveMem& a) { HString v(u"keep"); int r = a.read_basic(v); EXPECT_EQ(v, HString(u"keep")); return r; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HArchiveMem a;
    a.begin_read(c.image);
    EXPECT_NE(c.read(a), 0);
    // Nothing may be consumed by a failed read, so a text whose units are missing also has to give
    // back the four bytes of its count.
    EXPECT_EQ(a.remaining(), c.image.size());
  }
  HArchiveMem closed;
  int v = 1;
  EXPECT_NE(closed.read_basic(v), 0);
}

class ArchiveFileTest : public testing::Test {
 protected:
  WorldView& os() { return WorldView::get(); }

  // Writes a small archive of the given version and returns its path.
  std::string write_sample(const std::string& path, int version) {
    HArchiveFile f;
    f.set_name(HString(path));
    f.set_version(version);
    // EXPECT and not ASSERT, because the fatal form needs a function that returns void. The
    // payload is 19 bytes: 4 for the int, 4 + 10 for the text and 1 for the bool.
    EXPECT_EQ(f.prepare_write(), 0);
    f.write_basic(2);
    f.write_basic(HString(u"pid-1"));
    f.write_basic(true);
    EXPECT_EQ(f.commit_write(), 0);
    return f.path();
  }
};

TEST_F(ArchiveFileTest, RoundTripUnderTheExecutableFolder) {
  // A relative name is taken from the executable's folder and its backslashes become slashes. The
  // process id keeps test runs that go on at the same time out of each other's folders.
  std::string rel = "arc_" + std::to_string(::getpid()) + "\\sub\\his_una_outnet";
  HArchiveFile f;
  f.set_name(HString(rel));
  EXPECT_EQ(f.path(), os().exe_dir() + "/arc_" + std::to_string(::getpid()) + "/sub/his_una_outnet");
  f.set_version(173);
  // The test does not create the two folders in the name, so writing the archive has to make them.
  ASSERT_EQ(f.prepare_write(), 0);
  EXPECT_TRUE(f.mb_write);
  f.write_basic(1);
  f.write_basic(HString(u"text"));
  ASSERT_EQ(f.commit_write(), 0);
  EXPECT_FALSE(f.mb_write);
  // Only the archive itself is left in its folder: no temporary files.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(f.path()).parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"his_una_outnet"});

  HArchiveFile g;
  g.set_name(HString(rel));
  g.set_version(173);
  ASSERT_EQ(g.prepare_read(), 0);
  int n = 0;
  HString t;
  EXPECT_EQ(g.read_basic(n), 0);
  EXPECT_EQ(g.read_basic(t), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(t, HString(u"text"));
  // Both values have been read, so a further read fails although the archive is still open. After
  // commit_read it fails because nothing is open.
  EXPECT_NE(g.read_basic(n), 0);
  EXPECT_EQ(g.commit_read(), 0);
  EXPECT_NE(g.read_basic(n), 0);
}

// The second archive is shorter than the first, 4 bytes of payload against 19, so any remainder of
// the old file would show up in remaining().
TEST_F(ArchiveFileTest, CommitReplacesTheWholeFile) {
  std::string path = os().fresh_dir("replace") + "/a";
  write_sample(path, 5);
  HArchiveFile f;
  f.set_name(HString(path));
  f.set_version(5);
  ASSERT_EQ(f.prepare_write(), 0);
  f.write_basic(9);
  ASSERT_EQ(f.commit_write(), 0);
  ASSERT_EQ(f.prepare_read(), 0);
  int v = 0;
  EXPECT_EQ(f.read_basic(v), 0);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(f.remaining(), 0u);
  EXPECT_NE(f.commit_write(), 0);  // not open for writing
}

TEST_F(ArchiveFileTest, RefusesDamagedFiles) {
  const std::string dir = os().fresh_dir("damage");
  const Bytes good = read_bytes(write_sample(dir + "/good", 173));
  // The cases below change single header bytes and the last byte of the file; more than 20 bytes
  // means that this last byte belongs to the payload.
  ASSERT_GT(good.size(), 20u);
  // Returns a changed copy, so that each case starts from the intact file and has one kind of
  // damage.
  auto with = [&good](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // The cases touch the magic at byte 0, the format at 4, the length at 12 to 15, the checksum
  // from 16 and the payload after 20. A file one byte too long is refused like one that is too
  // short, so the length must match exactly.
  struct Case {
    const char* what;
    Bytes file;
    int version;
  } cases[] = {
      {"intact, other version", good, 174},
      {"bad magic", with([](Bytes& b) { b[0] = 'X'; }), 173},
      {"unknown format", with([](Bytes& b) { b[4] = 9; }), 173},
      {"payload changed", with([](Bytes& b) { b.back() ^= 1; }), 173},
      {"checksum changed", with([](Bytes& b) { b[16] ^= 1; }), 173},
      {"truncated by one", with([](Bytes& b) { b.pop_back(); }), 173},
      {"only part of the header", with([](Bytes& b) { b.resize(10); }), 173},
      {"empty", {}, 173},
      {"over-long", with([](Bytes& b) { b.push_back(0); }), 173},
      {"length field huge", with([](Bytes& b) { b[12] = b[13] = b[14] = b[15] = 0xFF; }), 173},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir + "/case";
    write_bytes(path, c.file);
    HArchiveFile f;
    f.set_name(HString(path));
    f.set_version(c.version);
    EXPECT_NE(f.prepare_read(), 0);
    int v = 0;
    EXPECT_NE(f.read_basic(v), 0);  // nothing open
  }
  HArchiveFile missing;
  missing.set_name(HString(dir + "/none"));
  EXPECT_NE(missing.prepare_read(), 0);
}

TEST_F(ArchiveFileTest, RefusesAFileAboveTheSizeBound) {
  std::string path = os().fresh_dir("huge") + "/big";
  const Bytes good = read_bytes(write_sample(path, 1));
  // Opened without O_TRUNC, so the valid archive stays at the front, and ftruncate extends the
  // file with zeros to 314572800 bytes.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 300LL * 1024 * 1024), 0);  // sparse: costs no disk
  ::close(fd);
  HArchiveFile f;
  f.set_name(HString(path));
  f.set_version(1);
  EXPECT_NE(f.prepare_read(), 0);
}

TEST_F(ArchiveFileTest, EncodedFormDecodesBack) {
  const Bytes image = {1, 2, 3, 250};
  Bytes file = HArchiveFile::encode_file(173, image);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'Q', 'F', 'A', 'R'}));
  EXPECT_EQ(file.size(), 20u + image.size());
  // Filled beforehand, so the test can tell a result that was replaced from one left alone:
  // decoding with the right version replaces it, and with version 172 it fails and leaves it
  // untouched.
  Bytes back = {9};
  EXPECT_EQ(HArchiveFile::decode_file(file, 173, back), 0);
  EXPECT_EQ(back, image);
  Bytes untouched = {9};
  EXPECT_NE(HArchiveFile::decode_file(file, 172, untouched), 0);
  EXPECT_EQ(untouched, Bytes{9});
  Bytes empty_back = {9};
  // An empty image is valid: the file is then the bare 20-byte header, and version 0 is accepted
  // like any other.
  EXPECT_EQ(HArchiveFile::decode_file(HArchiveFile::encode_file(0, {}), 0, empty_back), 0);
  EXPECT_TRUE(empty_back.empty());
}

// The header's checksum is the standard CRC-32 (as zlib and gzip have it), whichever library
// computes it: files written by one build are read by another.
TEST_F(ArchiveFileTest, TheChecksumIsTheStandardCrc32) {
  struct Case {
    std::string image;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xCBF43926u},
      {std::string(1 << 20, 'a'), 0xD7CD5672u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.size());
    const Bytes file = HArchiveFile::encode_file(3, Bytes(c.image.begin(), c.image.end()));
    ASSERT_GE(file.size(), 20u);
    const std::uint32_t got = static_cast<std::uint32_t>(file[16]) | static_cast<std::uint32_t>(file[17]) << 8 |
                              static_cast<std::uint32_t>(file[18]) << 16 | static_cast<std::uint32_t>(file[19]) << 24;
    EXPECT_EQ(got, c.crc);
  }
}

// The same archive rewritten again and again, larger, smaller, after a failed write and
// after a read: each file holds exactly its own image, nothing of an earlier one.
TEST_F(ArchiveFileTest, EachRewriteHoldsOnlyItsOwnImage) {
  const std::string dir = os().fresh_dir("rewrites");
  HArchiveFile f;
  f.set_name(HString(dir + "/a"));
  f.set_version(7);
  auto image = [](int texts, int units) {
    HArchiveMem m;
    m.begin_write();
    m.write_basic(texts);
    for (int i = 0; i < texts; ++i) m.write_basic(HString(std::string(static_cast<std::size_t>(units), static_cast<char>('a' + i % 26))));
    m.end();
    return m.image();
  };
  auto rewrite = [&](int texts, int units) {
    if (f.prepare_write() != 0) return -100;
    f.write_basic(texts);
    for (int i = 0; i < texts; ++i) f.write_basic(HString(std::string(static_cast<std::size_t>(units), static_cast<char>('a' + i % 26))));
    return f.commit_write();
  };
  struct Case {
    const char* what;
    int texts, units;
    bool fails;  // the disk refuses this one
  } cases[] = {
      {"small", 2, 10, false},       {"large", 40, 20000, false}, {"smaller", 3, 100, false},
      {"large again", 40, 20000, false}, {"failed", 40, 30000, true}, {"after the failure", 5, 7, false},
      {"tiny after large", 1, 1, false}, {"empty", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = read_bytes(f.path());
    if (c.fails) pal::sim::World::get().faults().fail("replace_file", ENOSPC);
    const int rc = rewrite(c.texts, c.units);
    if (c.fails) pal::sim::World::get().faults().clear_call("replace_file");
    if (c.fails) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(read_bytes(f.path()), before);  // the file as it was
      EXPECT_TRUE(f.image().empty());
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(f.image().empty());
    EXPECT_EQ(read_bytes(f.path()), HArchiveFile::encode_file(7, image(c.texts, c.units)));
  }
  // A read in between takes the file's image; the next rewrite starts empty all the same.
  ASSERT_EQ(f.prepare_read(), 0);
  EXPECT_EQ(f.commit_read(), 0);
  ASSERT_EQ(rewrite(2, 3), 0);
  EXPECT_EQ(read_bytes(f.path()), HArchiveFile::encode_file(7, image(2, 3)));
}

TEST_F(ArchiveFileTest, UnwritablePlaceFailsWithoutLeavingFiles) {
  std::string dir = os().fresh_dir("nowrite");
  // A plain file stands where the path needs a folder, so the folders for the archive cannot be
  // made.
  qftest::spit(dir + "/plain", "x");
  HArchiveFile f;
  f.set_name(HString(dir + "/plain/sub/a"));
  // Preparing succeeds even for a place that cannot be written; the failure comes out only at
  // commit_write, so its result is the one a caller has to check.
  ASSERT_EQ(f.prepare_write(), 0);
  f.write_basic(1);
  EXPECT_NE(f.commit_write(), 0);
  // A failed commit closes the archive as well, so it does not stay open for writing.
  EXPECT_FALSE(f.mb_write);
  EXPECT_EQ(qftest::slurp(dir + "/plain"), "x");
  // Without set_name there is no path, and both ways of opening fail at once.
  HArchiveFile unnamed;
  EXPECT_NE(unnamed.prepare_write(), 0);
  EXPECT_NE(unnamed.prepare_read(), 0);
}

}  // namespace
