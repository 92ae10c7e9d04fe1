// Torvane: the device tool. "disable class=net" / "enable class=net" set every network link
// but loopback down / up over rtnetlink.
//
// Taking a link down makes the kernel drop its routes (and its IPv6 addresses), so disable
// first records, for each link that is up, its addresses and routes; enable brings the
// links up again and puts back whatever of that record is missing, so that the machine is
// as it was. A link that was down before the first disable stays down. The record lives in
// the agent's state folder (--state FILE, else $CORVANE_STATE_DIR/torvane-links.rec, else
// /var/lib/corvane-agent/data/torvane-links.rec), root-only and replaced atomically.
// Until the enable that uses it, the record only learns: a later disable (the plug-in runs
// one at every poll of a block) adds what is new, such as the address of a link brought up
// by hand meanwhile, and never drops what an earlier one saw.
// A disable says only what it changed, one line per change, so that a block held for hours
// is not a line every poll. An enable says, a line each, what became of every recorded
// address and route (put back, already there, or not, with the reason), for those who
// brought the links back to relay; "show class=net" lists the record and changes nothing.
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agenthost/protection/drop.h"
#include "runtime/os/linux/link_entries.h"
#include "runtime/os/portable_fs.h"

namespace {

constexpr const char* kDefaultStateDir = "/var/lib/corvane-agent/data";
constexpr const char* kRecordName = "torvane-links.rec";
constexpr char kMagic[8] = {'T', 'O', 'R', 'V', 'L', 'N', 'K', '1'};
constexpr std::uint32_t kMaxEntry = 64 * 1024;
// disable: every link is down, but what they lost is not recorded (the block holds; the
// enable may not bring everything back).
constexpr int kUnrecorded = corvane::kTorvaneUnrecorded;

using Msg = pal::linux_os::NlMsg;
using Link = pal::linux_os::NlLink;
using pal::linux_os::for_each_attr;
using pal::linux_os::route_table;
using pal::linux_os::dump_messages;

// The record belongs to one boot: after a restart the links are the system's again.
std::string boot_id() {
  char buf[64] = {0};
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  std::string id(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// What the record knows of one link.
struct LinkRec {
  std::string name;
  int index = 0;  // at record time; the messages below carry it
  bool up = false;
  std::vector<Msg> addrs, routes;  // RTM_NEWADDR / RTM_NEWROUTE messages, ready to replay
};

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

// Returns -1 to go on, else the exit code: 0 after --help or --version, 2 after a usage error.
int parse_args(int argc, char** argv, std::string& state, std::string& verb) {
  CLI::App app{"Torvane: the device tool. disable takes every network link but loopback down, recording\n"
               "its addresses and routes; enable brings them up and puts back what is missing; show lists\n"
               "the record.",
               "Torvane"};
  app.footer("Exit status: 0 done; 1 a failure (a link left up or down, an address or a route not put\n"
             "back, a record that cannot be read); 2 a usage error; 3 disable took every link down, but\n"
             "the record of their addresses and routes could not be written: enable may not put them back.");
  app.set_version_flag("--version", std::string("Torvane ") + CORVANE_VERSION);
  app.add_option("--state", state, "the record of the links taken down (an absolute path)")
      ->check([](const std::string& v) { return !v.empty() && v[0] == '/' ? std::string() : "not an absolute path"; });
  app.require_subcommand(1, 1);
  std::string cls;
  const std::pair<const char*, const char*> verbs[] = {
      {"disable", "take the links down"},
      {"enable", "bring the links up; a line for each recorded address and route, put back or not"},
      {"show", "what the record holds, a line each; changes nothing"}};
  for (const auto& [v, help] : verbs) {
    CLI::App* sub = app.add_subcommand(v, help);
    sub->add_option("class", cls, "the device class: class=net")->required()->check(CLI::IsMember({"class=net"}));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  verb = app.get_subcommands().front()->get_name();
  return -1;
}

// ---- rtnetlink ----

using pal::linux_os::nl_request;
using pal::linux_os::NlSocket;

// The link a route goes out of: its RTA_OIF, or the first hop of a multipath route; 0 none.
int route_link(const nlmsghdr* nlh) {
  int oif = 0;
  for_each_attr(nlh, sizeof(rtmsg), [&](nlattr* a) {
    if (mnl_attr_get_type(a) == RTA_OIF && mnl_attr_get_payload_len(a) >= 4) {
      oif = static_cast<int>(mnl_attr_get_u32(a));
    } else if (mnl_attr_get_type(a) == RTA_MULTIPATH && !oif &&
               mnl_attr_get_payload_len(a) >= sizeof(rtnexthop)) {
      oif = static_cast<const rtnexthop*>(mnl_attr_get_payload(a))->rtnh_ifindex;
    }
  });
  return oif;
}

// The routes a link loses when it goes down and that nobody else brings back: unicast
// routes the administrator, a script or a DHCP client made. The kernel's own (prefix routes,
// the local table) and router advertisements come back by themselves.
bool worth_recording_route(const nlmsghdr* nlh) {
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return false;
  if (rt->rtm_type != RTN_UNICAST || (rt->rtm_flags & RTM_F_CLONED)) return false;
  if (rt->rtm_protocol == RTPROT_KERNEL || rt->rtm_protocol == RTPROT_RA ||
      rt->rtm_protocol == RTPROT_REDIRECT)
    return false;
  return route_table(nlh) != RT_TABLE_LOCAL;
}

// Addresses: all but IPv6 privacy and link-local ones, which the kernel makes afresh.
bool worth_recording_addr(const nlmsghdr* nlh) {
  auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return false;
  std::uint32_t flags = ifa->ifa_flags;
  for_each_attr(nlh, sizeof(ifaddrmsg), [&](nlattr* a) {
    if (mnl_attr_get_type(a) == IFA_FLAGS && mnl_attr_get_payload_len(a) >= 4) flags = mnl_attr_get_u32(a);
  });
  if (flags & IFA_F_TEMPORARY) return false;
  return !(ifa->ifa_family == AF_INET6 && ifa->ifa_scope == RT_SCOPE_LINK);
}

// What makes an address or a route the same one in two dumps (the kernel's own key, more or
// less): not its lifetimes, cache figures or flags, which change from dump to dump.
std::string identity(const Msg& m) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
  std::string id(1, static_cast<char>(nlh->nlmsg_type));
  auto put = [&id](const void* p, std::size_t n) {
    id.append(reinterpret_cast<const char*>(&n), sizeof n);
    id.append(static_cast<const char*>(p), n);
  };
  if (nlh->nlmsg_type == RTM_NEWADDR) {
    auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    const unsigned char head[2] = {ifa->ifa_family, ifa->ifa_prefixlen};
    put(head, sizeof head);
    for_each_attr(nlh, sizeof(ifaddrmsg), [&](nlattr* a) {
      const auto t = mnl_attr_get_type(a);
      if (t == IFA_LOCAL || t == IFA_ADDRESS) {
        id += static_cast<char>(t);
        put(mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
      }
    });
    return id;
  }
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  const unsigned char head[5] = {rt->rtm_family, rt->rtm_dst_len, rt->rtm_src_len, rt->rtm_tos, rt->rtm_type};
  put(head, sizeof head);
  const std::uint32_t table = route_table(nlh);
  put(&table, sizeof table);
  for_each_attr(nlh, sizeof(rtmsg), [&](nlattr* a) {
    const auto t = mnl_attr_get_type(a);
    if (t == RTA_DST || t == RTA_SRC || t == RTA_GATEWAY || t == RTA_PRIORITY || t == RTA_VIA || t == RTA_MULTIPATH) {
      id += static_cast<char>(t);
      put(mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
    }
  });
  return id;
}

// Adds m to known unless an entry of the same identity is there; true when it was added.
bool learn(std::vector<Msg>& known, Msg m) {
  const std::string id = identity(m);
  for (const Msg& k : known)
    if (identity(k) == id) return false;
  known.push_back(std::move(m));
  return true;
}

// A dumped message turned into a request that adds the same thing.
Msg as_request(const nlmsghdr* nlh, std::uint16_t type) {
  const char* p = reinterpret_cast<const char*>(nlh);
  Msg m(p, p + nlh->nlmsg_len);
  auto* h = reinterpret_cast<nlmsghdr*>(m.data());
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  h->nlmsg_seq = 0;
  h->nlmsg_pid = 0;
  return m;
}

// Points a recorded message at the link's index of today (links keep names, not indexes).
void reindex(Msg& m, int from, int to) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(m.data());
  if (nlh->nlmsg_type == RTM_NEWADDR) {
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (static_cast<int>(ifa->ifa_index) == from) ifa->ifa_index = static_cast<unsigned>(to);
    return;
  }
  for_each_attr(nlh, sizeof(rtmsg), [&](nlattr* a) {
    if (mnl_attr_get_type(a) == RTA_OIF && mnl_attr_get_payload_len(a) >= 4) {
      auto* v = static_cast<std::uint32_t*>(mnl_attr_get_payload(a));
      if (static_cast<int>(*v) == from) *v = static_cast<std::uint32_t>(to);
    } else if (mnl_attr_get_type(a) == RTA_MULTIPATH) {
      char* p = static_cast<char*>(mnl_attr_get_payload(a));
      std::size_t left = mnl_attr_get_payload_len(a);
      while (left >= sizeof(rtnexthop)) {
        auto* nh = reinterpret_cast<rtnexthop*>(p);
        if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
        if (nh->rtnh_ifindex == from) nh->rtnh_ifindex = to;
        std::size_t step = RTNH_ALIGN(nh->rtnh_len);
        if (step > left) break;
        p += step;
        left -= step;
      }
    }
  });
}

// ---- the record ----

std::string record_path(const std::string& given) {
  if (!given.empty()) return given;
  const char* dir = std::getenv("CORVANE_STATE_DIR");
  std::string d = dir && *dir == '/' ? dir : kDefaultStateDir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/" + kRecordName;
}

void put_entry(std::string& out, char kind, const char* data, std::uint32_t len) {
  out += kind;
  out.append(reinterpret_cast<const char*>(&len), sizeof len);
  out.append(data, len);
}

std::string encode(const std::vector<LinkRec>& rec) {
  std::string out(kMagic, sizeof kMagic);
  const std::string boot = boot_id();
  put_entry(out, 'B', boot.data(), static_cast<std::uint32_t>(boot.size()));
  for (const LinkRec& l : rec) {
    std::string head;
    head += l.up ? '1' : '0';
    std::int32_t idx = l.index;
    head.append(reinterpret_cast<const char*>(&idx), sizeof idx);
    head += l.name;
    put_entry(out, 'L', head.data(), static_cast<std::uint32_t>(head.size()));
    for (const Msg& m : l.addrs) put_entry(out, 'A', m.data(), static_cast<std::uint32_t>(m.size()));
    for (const Msg& m : l.routes) put_entry(out, 'R', m.data(), static_cast<std::uint32_t>(m.size()));
  }
  return out;
}

// false for a record that is not ours, not whole or of another boot (why says which);
// nothing of it is used then.
bool decode(const std::string& in, std::vector<LinkRec>& rec, std::string& why) {
  why = "is damaged";
  if (in.size() < sizeof kMagic || in.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) return false;
  std::size_t pos = sizeof kMagic;
  while (pos < in.size()) {
    if (in.size() - pos < 5) return false;
    const char kind = in[pos];
    std::uint32_t len;
    std::memcpy(&len, in.data() + pos + 1, sizeof len);
    pos += 5;
    if (len > kMaxEntry || len > in.size() - pos) return false;
    const char* p = in.data() + pos;
    pos += len;
    if (kind == 'B') {
      if (std::string(p, len) != boot_id()) {
        why = "is from an earlier boot";
        return false;
      }
      continue;
    }
    if (kind == 'L') {
      if (len < 5 || len > 5 + IFNAMSIZ) return false;
      LinkRec l;
      l.up = p[0] == '1';
      std::memcpy(&l.index, p + 1, sizeof l.index);
      l.name.assign(p + 5, len - 5);
      rec.push_back(std::move(l));
      continue;
    }
    if ((kind != 'A' && kind != 'R') || rec.empty()) return false;
    if (len < sizeof(nlmsghdr) + (kind == 'A' ? sizeof(ifaddrmsg) : sizeof(rtmsg))) return false;
    nlmsghdr h;
    std::memcpy(&h, p, sizeof h);
    if (h.nlmsg_len != len || h.nlmsg_type != (kind == 'A' ? RTM_NEWADDR : RTM_NEWROUTE)) return false;
    Msg m(p, p + len);
    // Attributes must lie within the message before anything walks them.
    auto* nlh = reinterpret_cast<nlmsghdr*>(m.data());
    if (mnl_attr_parse(nlh, kind == 'A' ? sizeof(ifaddrmsg) : sizeof(rtmsg),
                       [](const nlattr*, void*) { return MNL_CB_OK; }, nullptr) < 0)
      return false;
    (kind == 'A' ? rec.back().addrs : rec.back().routes).push_back(std::move(m));
  }
  return true;
}

// The record, if there is a trustworthy one: a regular file of root's that nobody else may
// write. It says what enable configures, so a file anybody could have written is ignored.
bool read_record(const std::string& path, std::vector<LinkRec>& rec, bool& exists) {
  exists = false;
  const pal::fs::OwnedFile f = pal::fs::read_owned_file(path, ::geteuid(), 16 * 1024 * 1024);
  if (f.outcome == pal::fs::OwnedFile::absent) return true;
  if (f.outcome == pal::fs::OwnedFile::cannot_open) {
    std::fprintf(stderr, "Torvane: %s: %s\n", path.c_str(), std::strerror(f.error));
    return false;
  }
  exists = true;
  if (f.outcome == pal::fs::OwnedFile::untrusted) {
    std::fprintf(stderr, "Torvane: %s is not a record of root's only; ignored\n", path.c_str());
    return false;
  }
  const std::string& data = f.text;
  std::string why = "cannot be read";
  if (!f || !decode(data, rec, why)) {
    rec.clear();
    std::fprintf(stderr, "Torvane: %s %s; ignored\n", path.c_str(), why.c_str());
    return false;
  }
  return true;
}

// Written beside the old one, flushed, then renamed over it: never half a record.
bool write_record(const std::string& path, const std::vector<LinkRec>& rec) {
  const std::string dir = pal::fs::folder_of(path);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "Torvane: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
  }
  const std::string data = encode(rec);
  const pal::fs::Replaced r = pal::fs::atomic_replace(path, {{data.data(), data.size()}}, ".new");
  if (!r) {
    const std::string why = r.code == pal::kReplaceCannotCreate ? r.file + ": " + std::strerror(r.error) : r.why();
    std::fprintf(stderr, "Torvane: %s\n", why.c_str());
  }
  return static_cast<bool>(r);
}

template <typename Rec>
auto* find(Rec& rec, const std::string& name) {
  for (auto& l : rec)
    if (l.name == name) return &l;
  return static_cast<decltype(&rec.front())>(nullptr);
}

// ---- the two verbs ----

int set_link(NlSocket& nl, const Link& l, bool up) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  ifinfomsg* ifm;
  nlmsghdr* nlh = nl_request(buf.data(), RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ifm);
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = l.index;
  ifm->ifi_change = IFF_UP;
  ifm->ifi_flags = up ? IFF_UP : 0;
  if (int e = nl.request(nlh)) {
    std::fprintf(stderr, "Torvane: %s %s: %s\n", up ? "enable" : "disable", l.name.c_str(), std::strerror(e));
    return -1;
  }
  std::printf("%s %s\n", up ? "enabled" : "disabled", l.name.c_str());
  return 0;
}

int disable(NlSocket& nl, const std::vector<Link>& links, const std::string& path) {
  std::vector<Msg> addrs, routes;
  int e = dump_messages(nl, RTM_GETADDR, AF_UNSPEC, addrs);
  if (!e) e = dump_messages(nl, RTM_GETROUTE, AF_UNSPEC, routes);
  const bool listed = e == 0;
  if (!listed) std::fprintf(stderr, "Torvane: listing addresses and routes: %s\n", std::strerror(e));
  // What earlier runs of this block saw is the starting point; this run only adds to it.
  std::vector<LinkRec> rec;
  bool had = false;
  read_record(path, rec, had);
  const bool have_old = had && !rec.empty();
  // "Down before the block" is known only to the run that takes the block, which finds a link
  // up. After a record that could not be written, the next runs find every link down: taken
  // for down before the block, they would stay down at the enable.
  bool any_up = false;
  for (const Link& l : links) any_up = any_up || (!(l.flags & IFF_LOOPBACK) && (l.flags & IFF_UP));

  bool learned = !had;
  for (const Link& l : links) {
    if (l.flags & IFF_LOOPBACK) continue;
    LinkRec* r = find(rec, l.name);
    if (!(l.flags & IFF_UP)) {
      // A link down before the first disable stays down at the enable. One that appears
      // down later (a device plugged in meanwhile) is left to come up with the others.
      if (!r && !have_old && any_up) {
        rec.push_back(LinkRec{l.name, l.index, false, {}, {}});
        learned = true;
      }
      continue;
    }
    if (!r) {
      rec.push_back(LinkRec{l.name, l.index, true, {}, {}});
      r = &rec.back();
      learned = true;
    } else if (!r->up) {
      // Brought up during the block: someone wants it up, so it comes up at the enable.
      r->up = true;
      learned = true;
    }
    // The record's messages carry the index the link had when it was first seen.
    for (const Msg& m : addrs) {
      auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
      auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
      if (nlh->nlmsg_type != RTM_NEWADDR || static_cast<int>(ifa->ifa_index) != l.index || !worth_recording_addr(nlh))
        continue;
      Msg req = as_request(nlh, RTM_NEWADDR);
      reindex(req, l.index, r->index);
      learned = learn(r->addrs, std::move(req)) || learned;
    }
    for (const Msg& m : routes) {
      auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
      if (nlh->nlmsg_type != RTM_NEWROUTE || route_link(nlh) != l.index || !worth_recording_route(nlh)) continue;
      Msg req = as_request(nlh, RTM_NEWROUTE);
      reindex(req, l.index, r->index);
      learned = learn(r->routes, std::move(req)) || learned;
    }
  }
  // The block comes first: a record that cannot be made does not keep the links up. Half a
  // listing is not written over what an earlier run knew, nor is a record rewritten that
  // learned nothing.
  const bool recorded = listed && (!learned || write_record(path, rec));
  int failed = 0;
  for (const Link& l : links)
    if (!(l.flags & IFF_LOOPBACK) && (l.flags & IFF_UP) && set_link(nl, l, false) != 0) ++failed;
  if (failed) return 1;
  return recorded ? 0 : kUnrecorded;
}

// The names of the record's links by the indexes its messages carry.
pal::linux_os::LinkNames recorded_names(const std::vector<LinkRec>& rec) {
  pal::linux_os::LinkNames names;
  for (const LinkRec& l : rec) names[l.index] = l.name;
  return names;
}

std::string entry_text(const Msg& m, const pal::linux_os::LinkNames& names) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
  return nlh->nlmsg_type == RTM_NEWADDR ? pal::linux_os::address_text(nlh, names)
                                        : pal::linux_os::route_text(nlh, names);
}

// A recorded address or route on its way back, named for the lines that say how it went.
struct Pending {
  Msg m;
  std::string text;
  int error = -1;  // the kernel's answer to the last request; -1 none yet
};

// Says, one line each, what of the record came back: "put back ADDRESS-OR-ROUTE", "already
// there: ..." (the kernel kept it, or a manager was first), and on stderr "Torvane: cannot put
// back ...: REASON". Those who brought the links back relay the lines.
int enable(NlSocket& nl, const std::vector<Link>& links, const std::string& path) {
  std::vector<LinkRec> rec;
  bool exists = false;
  const bool usable = read_record(path, rec, exists);
  int failed = 0;
  pal::linux_os::LinkNames now;
  for (const Link& l : links) now[l.index] = l.name;
  std::vector<Pending> pending;
  for (const Link& l : links) {
    if (l.flags & IFF_LOOPBACK) continue;
    const LinkRec* r = find(rec, l.name);
    if (r && !r->up) {
      std::printf("left %s down, as it was\n", l.name.c_str());
      continue;
    }
    if (!(l.flags & IFF_UP) && set_link(nl, l, true) != 0) ++failed;
    if (!r) continue;
    for (const auto* part : {&r->addrs, &r->routes})
      for (Msg m : *part) {
        reindex(m, r->index, l.index);
        std::string text = entry_text(m, now);
        pending.push_back(Pending{std::move(m), std::move(text)});
      }
  }
  // A link of the record that is gone (a device unplugged during the block) takes its
  // addresses and routes with it: each is said once, and the record does not keep them.
  int gone = 0;
  const pal::linux_os::LinkNames then = recorded_names(rec);
  std::fflush(stdout);
  for (const LinkRec& r : rec) {
    if (!r.up || find(links, r.name)) continue;
    for (const auto* part : {&r.addrs, &r.routes})
      for (const Msg& m : *part) {
        std::fprintf(stderr, "Torvane: cannot put back %s: %s is gone\n", entry_text(m, then).c_str(), r.name.c_str());
        ++gone;
      }
  }
  // Addresses before routes, and a route through a gateway may need another's link route
  // first: a few short rounds until nothing more goes in.
  std::vector<std::size_t> open(pending.size());
  for (std::size_t i = 0; i < open.size(); ++i) open[i] = i;
  for (int round = 0; round < 6 && !open.empty(); ++round) {
    if (round) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<std::size_t> still;
    for (const std::size_t i : open) {
      Pending& p = pending[i];
      p.error = nl.request(reinterpret_cast<nlmsghdr*>(p.m.data()));
      if (p.error != 0 && p.error != EEXIST) still.push_back(i);
    }
    const bool progress = still.size() < open.size();
    open = std::move(still);
    if (!progress && round >= 2) break;
  }
  // The kernel answers "exists" for another route of the same key too (a blackhole default
  // in place of the default route): what it lists is what is there.
  bool any_there = false;
  for (const Pending& p : pending) any_there = any_there || p.error == EEXIST;
  std::set<std::string> now_listed;
  const int listing = any_there ? pal::linux_os::entries_now(now_listed) : 0;
  // In the record's order, stdout and stderr kept in step for a reader of both.
  for (const Pending& p : pending) {
    if (p.error == 0 || (p.error == EEXIST && listing == 0 && now_listed.count(p.text))) {
      std::printf(p.error == 0 ? "put back %s\n" : "already there: %s\n", p.text.c_str());
      continue;
    }
    std::fflush(stdout);
    const char* why = p.error != EEXIST ? std::strerror(p.error)
                      : listing         ? std::strerror(listing)
                                        : "another one holds its place";
    std::fprintf(stderr, "Torvane: cannot put back %s: %s\n", p.text.c_str(), why);
    ++failed;
  }
  // The record has done its work once everything is back; kept otherwise, for the next run.
  if (exists && usable && !failed && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "Torvane: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
  return failed || gone ? 1 : 0;
}

// What the record holds, a line each ("recorded ADDRESS-OR-ROUTE"), changing nothing: the
// check-in reads it before a running agent's enable uses the record up. A record enable
// would ignore (of an earlier boot, not root's alone) holds nothing to show: said on stderr,
// exit 0; one that cannot be read at all is exit 1.
int show(const std::string& path) {
  std::vector<LinkRec> rec;
  bool exists = false;
  if (!read_record(path, rec, exists) && !exists) return 1;
  if (!exists) return 0;
  const pal::linux_os::LinkNames names = recorded_names(rec);
  for (const LinkRec& r : rec) {
    if (!r.up) {
      std::printf("recorded link %s down before the block\n", r.name.c_str());
      continue;
    }
    for (const auto* part : {&r.addrs, &r.routes})
      for (const Msg& m : *part) std::printf("recorded %s\n", entry_text(m, names).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, verb;
  if (int rc = parse_args(argc, argv, state, verb); rc >= 0) return rc;
  ::umask(077);
  if (verb == "show") return show(record_path(state));

  NlSocket nl(NETLINK_ROUTE);
  if (!nl.ok()) {
    std::fprintf(stderr, "Torvane: netlink: %s\n", std::strerror(nl.error()));
    return 1;
  }
  std::vector<Msg> msgs;
  if (int e = dump_messages(nl, RTM_GETLINK, AF_PACKET, msgs)) {
    std::fprintf(stderr, "Torvane: listing links: %s\n", std::strerror(e));
    return 1;
  }
  const std::vector<Link> links = pal::linux_os::parse_links(msgs);
  const std::string path = record_path(state);
  return verb == "enable" ? enable(nl, links, path) : disable(nl, links, path);
}
