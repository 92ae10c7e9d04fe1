/*
 * Keeps the policy in force for the process and replaces it as a unit. A new text is parsed into a
 * separate result, then moved into the record under m_mutex only when the parser accepted it. The
 * ping and server probes copy their target lists out under the same mutex, while the atomic
 * members can be read without it.
 */
#include "policy/HPalGlobal.h"

#include <utility>

#include "platform/HFileLog.h"
#include "policy/HPolicyText.h"

namespace {

// Built-in public probe hosts; the second entry is a public DNS resolver.
const char kDefaultHosts[] =
    "www.baidu.com,8.8.8.8,www.google.com,www.bing.com,www.yahoo.com,www.amazon.com,"
    "www.wikipedia.org,www.qq.com,www.taobao.com,www.sina.com.cn,www.163.com,www.sohu.com,"
    "www.microsoft.com,www.apple.com,www.github.com";

}  // namespace

HPalGlobal::HPalGlobal() {
  mb_enable = false;
  HString(kDefaultHosts).get_vt_str_by_sep(mvt_default_host, HString(",;"));
}

HPalGlobal::~HPalGlobal() = default;

int HPalGlobal::set_policy(const HString& text, const HString& policy_id) {
  HIEUtil::RecMutexLock lock(m_mutex);

  // Cleared before the other fields, so a reader without the lock finds the record disabled while
  // they change.
  mb_enable = false;
  mi_net_type = 0;
  mvt_define_url.clear();
  mvt_special_ip.clear();
  mi_block_type = 3;
  mi_audit_type = 3;
  mi_pop_type = 1;

  // Parsed aside and taken only whole: a text refused at any piece leaves the record at
  // its reset values, never with the pieces before the refused one.
  HPolicyText parsed = parse_policy_text(text);
  if (parsed.mi_code != 0) return parsed.mi_code;

  mi_net_type = parsed.mi_net_type;
  mi_block_type = parsed.mi_block_type;
  mi_audit_type = parsed.mi_audit_type;
  mi_pop_type = parsed.mi_pop_type;
  mvt_define_url = std::move(parsed.mvt_define_url);
  mvt_special_ip = std::move(parsed.mvt_special_ip);
  // Written only on acceptance: after a refusal get_pid still returns the id of the last accepted
  // policy.
  pid = policy_id;
  // Set last, so that a reader without the lock who sees true also finds the codes stored above.
  mb_enable = true;
  HString line = HFileLog::ins().get(2, "HPalGlobal", __LINE__);
  // Called with the lock still held, since to_str reads pid and the lists without taking it.
  line << to_str();
  HFileLog::ins().log(line);
  return 0;
}

HString HPalGlobal::to_str() {
  HString s;
  s << HString("mb_enable:") << HString(mb_enable.load()) << HString(",pid:") << pid
    << HString(", mi_net_type:") << HString(mi_net_type, 10) << HString(",mi_block_type:")
    << HString(mi_block_type.load(), 10) << HString(",mi_audit_type:")
    << HString(mi_audit_type.load(), 10) << HString(",mi_pop_type:")
    << HString(mi_pop_type.load(), 10) << HString(",mvt_define_url:")
    << join_by_sep(mvt_define_url, HString(";")) << HString(",mvt_special_ip:")
    << join_by_sep(mvt_special_ip, HString(";"));
  return s;
}

HString HPalGlobal::get_pid() {
  HIEUtil::RecMutexLock lock(m_mutex);
  HString copy = pid;
  return copy;
}

HString join_by_sep(const std::vector<HString>& items, const HString& sep) {
  HString out;
  for (const HString& item : items) out << item << sep;
  // With no items, out is shorter than a non-empty sep and nothing is cut; "a" and "b" with ";"
  // build "a;b;" and return "a;b".
  if (out.length() >= sep.length()) out.resize(out.length() - sep.length());
  return out;
}
