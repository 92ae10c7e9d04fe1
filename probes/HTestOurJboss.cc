#include "probes/HTestOurJboss.h"

#include <cerrno>

#include "monitor/HSuperNetoutMgr.h"
#include "platform/HDataCenter.h"
#include "platform/HEnvironment.h"
#include "platform/HFileLog.h"
#include "platform/HNetworkUtil.h"
#include "platform/HProcess.h"
#include "platform/HUtil.h"
#include "policy/HPalGlobal.h"

namespace {

const char16_t* const kTrim = u" \t\r\n";
// The downloader's own exit code: its connection could not leave this machine (no socket,
// no source port), which says nothing about the server.
constexpr unsigned kFetchLocalError = 120;

// Wraps text in double quotes so that the Windows command-line rules give it back as one
// argument: backslashes before a quote (the closing one included) are doubled, a quote
// inside is escaped.
HString quote_arg(const HString& text) {
  HString::string_type out(1, HChar('"'));
  std::size_t run = 0;
  for (char16_t c : text.units()) {
    if (c == u'\\') {
      ++run;
      continue;
    }
    out.append(c == u'"' ? run * 2 + 1 : run, u'\\');
    run = 0;
    out.push_back(c);
  }
  out.append(run * 2, u'\\');
  out.push_back(u'"');
  return HString(out);
}

}  // namespace

HTestOurJboss* HTestOurJboss::ins() {
  static HTestOurJboss* p = new HTestOurJboss();
  return p;
}

void HTestOurJboss::load_targets() {
  HPalGlobal* g = HPalGlobal::ins();
  HIEUtil::RecMutexLock lock(g->m_mutex);
  mvt_target.clear();
  if (g->mb_enable && (g->mi_net_type & 8)) mvt_target = g->mvt_special_ip;
}

HString HTestOurJboss::make_record_url(const HString& server) {
  HString ip, mac;
  HNetworkUtil::GetMainIPMAC(ip, mac);
  HString host = HEnvironment::get_host_name_full();
  HString pid = HPalGlobal::ins()->get_pid();
  HUserConfig user;
  HUserConfigMgr::instance().get_config(user);
  HCustConfigInfo cust;
  HCustConfigMgr::instance().GetConfig(cust);
  HDCBase* base = HDataCenter::GetBase();
  HString title = base ? HURLEncode::str_to_url(base->mstr_agent_title) : HString();

  HString url = HString(u"http://") + server + u"/eu/record.jsp";
  url << u"?stragentid=" << HAppUUID::ins().get();
  if (ip.not_empty() && mac.not_empty()) url << u"&strdevip=" << ip << u"&strdevmac=" << mac;
  if (host.not_empty()) url << u"&strdevname=" << host;
  if (user.mstr_user_name.not_empty()) url << u"&strusername=" << user.mstr_user_name;
  if (pid.not_empty()) url << u"&strpolicyid=" << pid;
  if (cust.mstr_agent_srv.not_empty()) url << u"&agentsrv=" << cust.mstr_agent_srv;
  if (title.not_empty()) url << u"&agenttitle=" << title;
  return url;
}

HString make_fetch_cmd(const HString& url, const HString& out_path) {
  HString u = url;
  // The caller encloses the URL in quotes; take that one pair off before cleaning it.
  const auto& units = url.units();
  if (units.size() >= 2 && units.front() == u'"' && units.back() == u'"')
    u = HString(units.substr(1, units.size() - 2));
  u.trim_both(kTrim);
  // Nothing in the URL may end the quoted argument or start another one.
  u.replace_ex(u" ", u"%20", true);
  u.replace_ex(u"\"", u"%22", true);
  u.replace_ex(u"\\", u"%5C", true);

  HString cmd(u"Fetchwell.exe");
  cmd << u" -f" << u" --retry 5 --retry-delay 10" << u" --output " << quote_arg(out_path)
      << u" --url " << u.get_include_double_quotation();
  return cmd;
}

int fetch_record(const HString& url) {
  HString path = HEnvironment::GetWindowsDir(false);
  path << u"\\KeshAgentPublicSysParkAll\\" << HString(HIEUtil::generateUUID()) << u".html";

  HProcess::HProcessParam param;
  param.mstr_cmd_line = make_fetch_cmd(url.get_include_double_quotation(), path);
  param.mi_no_wait = 0;
  param.mi_show_window = 0;
  param.mstr_work_dir = HEnvironment::GetMyExeFullFilePath(false);
  HProcess::NewProcess(param);
  HFileLog& log = HFileLog::ins();
  log.log(log.get(2, "HTestOurJboss", 83) << param.log_str(true));

  HString content;
  HFile::GetFileContent(path, content, true);
  content.trim_both(kTrim);
  HFile::delete_file(path);

  // A downloader that could not start, or could not open its connection, did not probe.
  if ((param.mi_error != 0 && param.mi_error != ETIMEDOUT) ||
      (param.mi_error == 0 && param.mi_exit_code == kFetchLocalError))
    return kFetchNotSent;
  if (param.mi_error != 0 || (param.mi_exit_code != 0 && param.mi_exit_code != 33)) return -1;
  return content == HString(u"1000") ? 1000 : 0;
}

void HTestOurJboss::run() {
  HFileLog& log = HFileLog::ins();
  log.log(log.get(2, "HTestOurJboss", 195) << "HTestOurJboss start");
  for (;;) {
    load_targets();
    bool reached = false;
    bool unsent = false;  // a server could not be tried at all: the pass proves nothing
    for (const HString& entry : mvt_target) {
      HString url = make_record_url(entry);
      int ret = fetch_record(url);
      log.log(log.get(2, "HTestOurJboss", 208) << "http " << url << ", ret " << HString(ret, 10));
      if (ret == 0 || ret == 1000) {
        log.log(log.get(2, "HTestOurJboss", 211) << "http OK:" << url);
        HSuperNetoutMgr::ins()->pass_saw_outreach(HSuperNetoutMgr::kPassServer);
        reached = true;
        break;
      }
      if (ret == kFetchNotSent) unsent = true;
      HEnvironment::Sleep(1000);
    }
    if (!reached && !mvt_target.empty()) {
      if (unsent)
        log.log(log.get(1, "HTestOurJboss", 220) << "http pass incomplete (a fetch could not be sent), the block state is kept");
      else
        HSuperNetoutMgr::ins()->pass_saw_none(HSuperNetoutMgr::kPassServer);
    }
    HEnvironment::Sleep(4000);
  }
}
