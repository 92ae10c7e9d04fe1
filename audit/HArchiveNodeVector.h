// Writing and reading one report (a vector of archivable records) in an archive:
// the record count, then each record's own image.
#pragma once

#include <list>
#include <vector>

#include "platform/HArchive.h"

// Largest record count accepted for one report.
inline constexpr int kMaxNodeVectorCount = 5000000;

// -1 when the archive is not open for writing (nothing written), else 0.
template <class T>
int write_node_vector(HArchiveMem& arc, std::vector<T>& report) {
  if (!arc.mb_write) return -1;
  arc.write_basic(static_cast<int>(report.size()));
  for (T& rec : report) {
    rec.__inter_set_arc_obj(&arc);
    rec.arc_write();
  }
  return 0;
}

// -1 when the record count cannot be read, else 0. A count outside 1 to 5,000,000 leaves
// the report empty without consuming records. When complete is given it tells whether
// every record could be read; the report is left empty when one could not, and reading
// stops there, so a damaged count never loops or allocates beyond the image's size.
template <class T>
int read_node_vector(HArchiveMem& arc, std::vector<T>& report, bool* complete = nullptr) {
  report.clear();
  if (complete) *complete = true;
  int count = 0;
  if (arc.read_basic(count) != 0) {
    if (complete) *complete = false;
    return -1;
  }
  if (count <= 0 || count > kMaxNodeVectorCount) return 0;
  for (int i = 0; i < count; ++i) {
    if (arc.remaining() == 0) {
      report.clear();
      if (complete) *complete = false;
      return 0;
    }
    const std::size_t before = arc.remaining();
    T rec;
    rec.__inter_set_arc_obj(&arc);
    // A record that reads nothing could not be read either.
    if (rec.arc_read() != 0 || arc.remaining() >= before) {
      report.clear();
      if (complete) *complete = false;
      return 0;
    }
    report.push_back(rec);
  }
  return 0;
}

// Reads the report count and then the reports into queue (emptied first). Loading stops
// at the first count or record that cannot be read: a damaged report count can neither
// loop nor allocate beyond what the image holds. A report whose count lies outside 1 to
// 5,000,000 is loaded empty.
template <class T>
int read_report_queue(HArchiveMem& arc, std::list<std::vector<T>>& queue) {
  queue.clear();
  int count = 0;
  arc.read_basic(count);
  for (int i = 0; i < count; ++i) {
    std::vector<T> one;
    bool complete = true;
    if (read_node_vector(arc, one, &complete) != 0 || !complete) break;
    queue.push_back(std::move(one));
  }
  return 0;
}
