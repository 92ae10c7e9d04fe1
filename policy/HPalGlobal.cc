#include "policy/HPalGlobal.h"

#include <utility>

#include "platform/HFileLog.h"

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

  mb_enable = false;
  mi_net_type = 0;
  mvt_define_url.clear();
  mvt_special_ip.clear();
  mi_block_type = 3;
  mi_audit_type = 3;
  mi_pop_type = 1;

  if (text.find(HString("net="), 0) < 0) return -1;
  if (text.find(HString("block="), 0) < 0) return -2;
  if (text.find(HString("audit="), 0) < 0) return -3;
  if (text.find(HString("pop="), 0) < 0) return -4;

  // Parsed aside and taken only whole: a text refused at any piece leaves the record at
  // its reset values, never with the pieces before the refused one.
  int net = 0, block = 3, audit = 3, pop = 1;
  std::vector<HString> define_url, special_ip;
  const HString define_prefix("define:");
  const HString special_prefix("special:");
  std::vector<HString> pieces;
  text.get_vt_str_by_sep(pieces, HString(","));
  for (const HString& piece : pieces) {
    std::vector<HString> parts;
    piece.get_vt_str_by_sep(parts, HString("="));
    if (parts.size() != 2) return -5;
    const HString& key = parts[0];
    HString value = parts[1];

    if (key == HString("net")) {
      if (value == HString("internet")) net |= 1;
      if (value == HString("othernet")) net |= 2;
      if (value.is_begin_by(define_prefix, true)) {
        net |= 4;
        HString rest = value;
        rest.cut_first(define_prefix.length());
        rest.get_vt_str_by_sep(define_url, HString(";"));
        if (define_url.empty()) return -7;
      }
      if (value.is_begin_by(special_prefix, true)) {
        net |= 8;
        HString rest = value;
        rest.cut_first(special_prefix.length());
        rest.get_vt_str_by_sep(special_ip, HString(";"));
        if (special_ip.empty()) return -8;
      }
    } else if (key == HString("block")) {
      if (value == HString("card")) {
        block = 1;
      } else if (value == HString("ip")) {
        block = 2;
      } else if (value == HString("no")) {
        block = 3;
      }
    } else if (key == HString("audit")) {
      if (value == HString("yes_later")) {
        audit = 1;
      } else if (value == HString("yes_try")) {
        audit = 2;
      } else if (value == HString("no")) {
        audit = 3;
      }
    } else if (key == HString("pop")) {
      if (value == HString("once")) {
        pop = 1;
      } else if (value == HString("repeat")) {
        pop = 2;
      } else if (value == HString("always")) {
        pop = 3;
      }
    }
  }

  mi_net_type = net;
  mi_block_type = block;
  mi_audit_type = audit;
  mi_pop_type = pop;
  mvt_define_url = std::move(define_url);
  mvt_special_ip = std::move(special_ip);
  pid = policy_id;
  mb_enable = true;
  HString line = HFileLog::ins().get(2, "HPalGlobal", __LINE__);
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
  if (out.length() >= sep.length()) out.resize(out.length() - sep.length());
  return out;
}
