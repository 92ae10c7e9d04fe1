// Reads arbitrary bytes as a report queue, both as an in-memory image and as an archive
// file: loading must end, stay within what the input holds, and write back what it read.
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "audit/HArchiveNodeVector.h"
#include "fake_os.h"
#include "platform/HArchive.h"
#include "platform/HDataCenter.h"

namespace {

using Rec = UnauthorizedAccessReport_Local;
using Queue = std::list<std::vector<Rec>>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::size_t record_count(const Queue& q) {
  std::size_t n = 0;
  for (const auto& r : q) n += r.size();
  return n;
}

void read_and_write_back(std::vector<std::uint8_t> image) {
  const std::size_t image_size = image.size();
  HArchiveMem in;
  in.begin_read(std::move(image));
  Queue queue;
  read_report_queue(in, queue);
  // The report count, then each report's count and at least one byte per record.
  check(queue.empty() || 4 + queue.size() * 4 + record_count(queue) <= image_size);

  HArchiveMem out;
  out.begin_write();
  out.write_basic(static_cast<int>(queue.size()));
  for (auto& r : queue) check(write_node_vector(out, r) == 0);
  std::vector<std::uint8_t> written = out.image();
  out.end();

  HArchiveMem again;
  again.begin_read(written);
  Queue reread;
  read_report_queue(again, reread);
  check(reread.size() == queue.size());
  check(again.remaining() == 0);
  auto a = queue.begin();
  for (auto b = reread.begin(); b != reread.end(); ++a, ++b) {
    check(a->size() == b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      const Rec& x = (*a)[i];
      const Rec& y = (*b)[i];
      check(x.mstr_pid == y.mstr_pid && x.mi_function == y.mi_function && x.mi_time == y.mi_time &&
            x.mb_flag == y.mb_flag && x.mstr_evidence == y.mstr_evidence && x.mi_offline == y.mi_offline);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::install_fake_os();
  if (size == 0) return 0;
  std::vector<std::uint8_t> rest(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    read_and_write_back(std::move(rest));
  } else {
    std::vector<std::uint8_t> image;
    if (HArchiveFile::decode_file(rest, 173, image) == 0) read_and_write_back(std::move(image));
  }
  return 0;
}
