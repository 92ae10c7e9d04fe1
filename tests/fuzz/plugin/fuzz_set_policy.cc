// Feeds arbitrary policy texts to the parser and checks what the record holds afterwards.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_os.h"
#include "policy/HPalGlobal.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::install_fake_os();
  // State carries over from one input to the next, so a rejected text can also meet a record that
  // an earlier one had enabled.
  static HPalGlobal* rec = new HPalGlobal();  // lives for the run, like the plug-in's record
  // Taken before set_policy, because any non-zero code must leave this pid in place, even a "P"
  // from an earlier input.
  const HString before = rec->get_pid();
  const HString text(std::string(reinterpret_cast<const char*>(data), size));
  const int code = rec->set_policy(text, HString("P"));

  check(code == 0 || code == -1 || code == -2 || code == -3 || code == -4 || code == -5 ||
        code == -7 || code == -8);
  check(rec->mb_enable.load() == (code == 0));
  check(rec->get_pid() == (code == 0 ? HString("P") : before));
  for (int v : {rec->mi_block_type.load(), rec->mi_audit_type.load(), rec->mi_pop_type.load()})
    check(v >= 1 && v <= 3);
  check(rec->mi_net_type >= 0 && rec->mi_net_type <= 15);
  if (code == 0) {
    // Bit 4 goes with mvt_define_url and bit 8 with mvt_special_ip: a mi_net_type of 5 needs the
    // first filled and the second empty.
    check(((rec->mi_net_type & 4) == 0) == rec->mvt_define_url.empty());
    check(((rec->mi_net_type & 8) == 0) == rec->mvt_special_ip.empty());
  }
  // These four codes must leave the record at fixed defaults; -5, -7 and -8 are held only to the
  // checks made for every code.
  if (code >= -4 && code <= -1) {
    check(rec->mi_net_type == 0 && rec->mi_block_type == 3 && rec->mi_audit_type == 3 &&
          rec->mi_pop_type == 1 && rec->mvt_define_url.empty() && rec->mvt_special_ip.empty());
  }
  for (const HString& item : rec->mvt_define_url) check(item.not_empty() && item.find(HString(";")) < 0);
  for (const HString& item : rec->mvt_special_ip) check(item.not_empty() && item.find(HString(";")) < 0);
  check(rec->mvt_default_host.size() == 15);
  check(rec->to_str().is_begin_by(HString(code == 0 ? "mb_enable:true,pid:" : "mb_enable:false,pid:"), true));
  return 0;
}
