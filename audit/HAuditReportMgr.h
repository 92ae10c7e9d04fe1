// Delivers audit reports to the host core and keeps those it does not take in a queue
// that lives in an archive file, so that none is lost across restarts.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "audit/HArchiveNodeVector.h"
#include "audit/HAuditArchive.h"
#include "platform/HArchive.h"
#include "platform/HDataCenter.h"
#include "platform/HFileLog.h"
#include "platform/HIEUtil.h"
#include "platform/HString.h"
#include "platform/HWinApi.h"

template <class T>
class HAuditReportMgr {
 public:
  // Ages above this many seconds (90 days) are delivered as 0.
  static constexpr std::int64_t kMaxAge = 7776000;

  HAuditReportMgr() = default;
  // Writes nothing: the file already holds the queue as of its last change.
  ~HAuditReportMgr() = default;
  HAuditReportMgr(const HAuditReportMgr&) = delete;
  HAuditReportMgr& operator=(const HAuditReportMgr&) = delete;

  int init(const HString& plug_name, const HString& cata_name, const HString& arc_file,
           int arc_ver, int max_record) {
    HIEUtil::RecMutexLock lock(report_mutex);
    str_plug_name = plug_name;
    str_cata_name = cata_name;
    str_arc_file = arc_file;
    i_arc_ver = arc_ver;
    i_max_record = max_record;
    if (i_max_record < 3 || i_max_record > 10000) i_max_record = 100;
    b_init = true;
    archive.set_name(str_arc_file);
    static_cast<HArchiveMem&>(archive).set_version(i_arc_ver);
    // Left by a rewrite that was cut short (power loss, kill): never read, only in the way.
    const int stale = archive.remove_stale_temps();
    if (stale > 0)
      HFileLog::ins().log(2, "HAuditReportMgr", 52,
                          "HAuditReportMgr::init removed %d stale temporary file(s) of %s", stale,
                          str_arc_file);
    read_arc();
    HFileLog::ins().log(2, "HAuditReportMgr", 55,
                        "HAuditReportMgr::init str_plug_name %s, str_cata_name %s, str_arc_file "
                        "%s, i_arc_ver %d, i_max_record %d, read lt_vt_report_stack size %d",
                        str_plug_name, str_cata_name, str_arc_file, i_arc_ver, i_max_record,
                        static_cast<int>(lt_vt_report_stack.size()));
    return 0;
  }

  int report(std::vector<T>* p_report) {
    HIEUtil::RecMutexLock lock(report_mutex);
    if (!b_init) return -1;
    // The file is behind the queue since a rewrite failed: try again now.
    if (b_arc_dirty) write_arc();
    if (p_report == nullptr && lt_vt_report_stack.empty()) return 0;
    if (p_report == nullptr && !HEventCenter::ins().mb_online.load()) return 0;

    int delivered = 0;
    bool refused = false;
    for (const std::vector<T>& queued : lt_vt_report_stack) {
      std::vector<T> copy = queued;
      time_to_age(copy);
      int status = -1;
      // A failed call is no delivery, whatever its status says.
      const int rc = HDataCenter::report_void_to_core(str_plug_name, str_cata_name, &copy, 0, status);
      if (rc != 0 || status != 0) {
        refused = true;
        break;
      }
      ++delivered;
    }
    HFileLog::ins().log(2, "HAuditReportMgr", 115,
                        "HAuditReportMgr::report OLD (p_report == %p, %s::%s) total size %d, "
                        "report ok size %d",
                        p_report, str_plug_name, str_cata_name,
                        static_cast<int>(lt_vt_report_stack.size()), delivered);
    for (int i = 0; i < delivered; ++i) lt_vt_report_stack.pop_front();

    if (p_report == nullptr) {
      if (delivered > 0) write_arc();
      return 0;
    }
    if (refused) {
      push_back(*p_report);
      return 0;
    }
    int status = -1;
    const int rc = HDataCenter::report_void_to_core(str_plug_name, str_cata_name, p_report, 0, status);
    if (rc == 0 && status == 0) {
      if (delivered > 0) write_arc();
      return 0;
    }
    push_back(*p_report);
    return 0;
  }

  // Runs only inside report, under report_mutex.
  int push_back(std::vector<T>& report) {
    // The repeat filter first: a repeated empty report must never cost a queued one.
    if (report.empty() && !lt_vt_report_stack.empty() && lt_vt_report_stack.back().empty()) {
      HFileLog::ins().log(2, "HAuditReportMgr", 303,
                          "HAuditReportMgr::push_back::filter the repeat empty vector, b_write %d",
                          0);
      return 0;
    }
    if (static_cast<std::int64_t>(lt_vt_report_stack.size()) >= i_max_record &&
        !lt_vt_report_stack.empty()) {
      lt_vt_report_stack.pop_front();
    }
    stamp_time(report);
    lt_vt_report_stack.push_back(report);
    write_arc();
    return 0;
  }

  int write_arc() {
    HIEUtil::RecMutexLock lock(report_mutex);
    if (!b_init) return -1;
    HFileLog::ins().log(2, "HAuditReportMgr", 194, "HAuditReportMgr::write_arc size %d",
                        static_cast<int>(lt_vt_report_stack.size()));
    if (archive.prepare_write() != 0) {
      b_arc_dirty = true;
      return -1;
    }
    archive.write_basic(static_cast<int>(lt_vt_report_stack.size()));
    for (std::vector<T>& one : lt_vt_report_stack) write_node_vector(archive, one);
    const int rc = archive.commit_write();
    if (rc != 0) {
      // The queue stays in memory; the next report or heartbeat writes it again.
      b_arc_dirty = true;
      HFileLog::ins().log(1, "HAuditReportMgr", 198,
                          "HAuditReportMgr::write_arc failed, ret %d, %s", rc,
                          HString(archive.last_error().c_str()));
      return rc;
    }
    b_arc_dirty = false;
    return 0;
  }

  int read_arc() {
    HIEUtil::RecMutexLock lock(report_mutex);
    if (!b_init) return -1;
    lt_vt_report_stack.clear();
    if (archive.prepare_read() != 0) return -1;
    read_report_queue(archive, lt_vt_report_stack);
    archive.commit_read();
    return 0;
  }

  int stamp_time(std::vector<T>& report) {
    const std::int32_t now = crt::time32();
    for (T& rec : report) rec.mi_time = now;
    return 0;
  }

  int time_to_age(std::vector<T>& report) {
    const std::int32_t now = crt::time32();
    for (T& rec : report) {
      // The 32-bit stamps wrap in 2038: their wrap-around difference is the age. A stamp
      // ahead of the clock wraps to far more than the limit and delivers as 0.
      const std::uint32_t age = static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(rec.mi_time);
      rec.mi_time = age > static_cast<std::uint32_t>(kMaxAge) ? 0 : static_cast<std::int32_t>(age);
    }
    return 0;
  }

  bool b_init = false;
  bool b_arc_dirty = false;  // the last rewrite failed: the file is behind the queue
  std::list<std::vector<T>> lt_vt_report_stack;
  HIEUtil::RecMutex report_mutex;
  HArchiveFile archive;
  HString str_plug_name;
  HString str_cata_name;
  HString str_arc_file;
  int i_arc_ver = 0;
  int i_max_record = 0;
};
