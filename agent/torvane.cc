// Torvane: the device tool. "disable class=net" / "enable class=net" set every network link
// but loopback down / up over rtnetlink.
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Link {
  int index;
  unsigned flags;
  std::string name;
};

int usage() {
  std::fputs("usage: Torvane disable class=net\n       Torvane enable class=net\n", stderr);
  return 2;
}

int link_attr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0)
    static_cast<Link*>(data)->name = mnl_attr_get_str(attr);
  return MNL_CB_OK;
}

int collect_link(const nlmsghdr* nlh, void* data) {
  auto* links = static_cast<std::vector<Link>*>(data);
  auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Link l{ifm->ifi_index, ifm->ifi_flags, ""};
  mnl_attr_parse(nlh, sizeof(*ifm), link_attr, &l);
  links->push_back(l);
  return MNL_CB_OK;
}

// Sends one request and reads answers until the kernel's done / ack.
int talk(mnl_socket* nl, nlmsghdr* req, mnl_cb_t cb, void* data) {
  unsigned portid = mnl_socket_get_portid(nl);
  unsigned seq = req->nlmsg_seq;
  if (mnl_socket_sendto(nl, req, req->nlmsg_len) < 0) return -1;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return -1;
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
    if (rc <= MNL_CB_STOP) return rc < 0 ? -1 : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string verb = argv[1], cls = argv[2];
  if ((verb != "disable" && verb != "enable") || cls != "class=net") return usage();
  const bool up = verb == "enable";

  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    std::fprintf(stderr, "Torvane: netlink: %s\n", std::strerror(errno));
    return 1;
  }
  unsigned seq = static_cast<unsigned>(std::time(nullptr));

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = ++seq;
  auto* gen = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
  gen->rtgen_family = AF_PACKET;
  std::vector<Link> links;
  if (talk(nl, nlh, collect_link, &links) != 0) {
    std::fprintf(stderr, "Torvane: listing links: %s\n", std::strerror(errno));
    mnl_socket_close(nl);
    return 1;
  }

  int failed = 0;
  for (const Link& l : links) {
    if (l.flags & IFF_LOOPBACK) continue;
    nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = ++seq;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = l.index;
    ifm->ifi_change = IFF_UP;
    ifm->ifi_flags = up ? IFF_UP : 0;
    if (talk(nl, nlh, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "Torvane: %s %s: %s\n", verb.c_str(), l.name.c_str(), std::strerror(errno));
      ++failed;
    } else {
      std::printf("%s %s\n", up ? "enabled" : "disabled", l.name.c_str());
    }
  }
  mnl_socket_close(nl);
  return failed ? 1 : 0;
}
