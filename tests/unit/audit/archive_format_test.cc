// The archive file's byte form: files written by earlier builds must still load, and this
// build must write the same bytes for the same queue.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "audit/HArchiveNodeVector.h"
#include "audit_test_util.h"

namespace {

using namespace audit_test;
using Bytes = std::vector<std::uint8_t>;

// The queue held by the fixture file (written by the build before the write path was
// reworked): a plain report, an empty one, and one of two records with texts outside ASCII
// and extreme integers.
std::list<Report> fixture_queue() {
  Rec a = make_rec("ping 198.18.0.9 answered: reply bytes=32 time<1ms TTL=64", "{pol-17}", 0);
  a.mi_time = 1766400000;
  Rec b = make_rec("adapter \xe7\xbd\x91\xe7\xbb\x9c up \xf0\x9f\x98\x80\r\nline 2", "P", 1);
  b.mi_time = INT_MIN;
  b.mi_function = -7;
  b.mb_flag = false;
  Rec c = make_rec(std::string(301, 'x'), "", INT_MAX);
  c.mi_time = -1;
  return {Report{a}, Report{}, Report{b, c}};
}

std::string fixture_path() { return std::string(PAL_ARCHIVE_FIXTURE); }

class ArchiveFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { pal::sim::World::install(); }
};

TEST_F(ArchiveFormatTest, EarlierFileLoadsIntoTheSameQueue) {
  HArchiveFile f;
  f.set_name(HString(fixture_path()));
  f.set_version(173);
  ASSERT_EQ(f.prepare_read(), 0);
  std::list<Report> got;
  read_report_queue(f, got);
  EXPECT_EQ(f.remaining(), 0u);
  f.commit_read();
  const std::list<Report> want = fixture_queue();
  ASSERT_EQ(got.size(), want.size());
  auto g = got.begin();
  for (const Report& w : want) {
    EXPECT_EQ(*g, w);
    ++g;
  }
}

TEST_F(ArchiveFormatTest, RewriteGivesTheEarlierBytes) {
  const Bytes before = read_bytes(fixture_path());
  ASSERT_FALSE(before.empty());
  std::string path = pal::sim::World::get().exe_dir() + "/format/his_una_outnet";
  HArchiveFile f;
  f.set_name(HString(path));
  f.set_version(173);
  std::list<Report> queue = fixture_queue();
  ASSERT_EQ(f.prepare_write(), 0);
  f.write_basic(static_cast<int>(queue.size()));
  for (Report& r : queue) write_node_vector(f, r);
  ASSERT_EQ(f.commit_write(), 0);
  EXPECT_EQ(read_bytes(path), before);
}

// The checksum against the plain bit-at-a-time definition, over lengths that reach every
// path of a word-at-a-time loop.
std::uint32_t crc_by_bits(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

std::uint32_t header_crc(const Bytes& file) {
  return file[16] | file[17] << 8 | file[18] << 16 | static_cast<std::uint32_t>(file[19]) << 24;
}

TEST(ArchiveChecksumTest, MatchesTheDefinition) {
  const std::string check = "123456789";
  EXPECT_EQ(header_crc(HArchiveFile::encode_file(1, Bytes(check.begin(), check.end()))),
            0xCBF43926u);
  Bytes data(5000);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 4093u}) {
    SCOPED_TRACE("len " + std::to_string(len));
    Bytes image(data.begin() + 3, data.begin() + 3 + len);
    Bytes file = HArchiveFile::encode_file(1, image);
    EXPECT_EQ(header_crc(file), crc_by_bits(image.data(), image.size()));
    Bytes back;
    EXPECT_EQ(HArchiveFile::decode_file(file, 1, back), 0);
    EXPECT_EQ(back, image);
  }
}

}  // namespace
