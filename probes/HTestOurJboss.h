// The management-server probe: fetches the record page from the policy's servers;
// a completed download is outreach.
#pragma once

#include <vector>

#include "platform/HIEUtil.h"
#include "platform/HString.h"

class HTestOurJboss : public HIEUtil::Thread {
 public:
  // The process-wide instance, created on first use and never freed.
  static HTestOurJboss* ins();

  void run() override;
  // Rebuilds mvt_target from the policy record, under its lock.
  void load_targets();
  // The record-page URL for one server entry, with the agent's identity in the query.
  HString make_record_url(const HString& server);

  std::vector<HString> mvt_target;  // servers of the current pass; probe thread only
};

// Downloads url: -1 when the download failed, kFetchNotSent when the downloader could not
// start or could not open its connection here, 1000 when the page reads "1000", else 0.
constexpr int kFetchNotSent = -2;
int fetch_record(const HString& url);
// The downloader's command line for a (double-quoted) URL and an output path.
HString make_fetch_cmd(const HString& url, const HString& out_path);
