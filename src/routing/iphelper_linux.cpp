// rtnetlink through libmnl. Every call opens its own socket, so it works in the
// network namespace of the calling thread.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "routing/iphelper.hpp"

namespace ovrin::routing {

namespace {

// mnl_attr_for_each without the C pointer conversions.
#define OVRIN_ATTRS(attr, nlh, offset)                                                 \
    for (attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset)); \
         mnl_attr_ok(attr, static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)) - \
                               reinterpret_cast<const char*>(attr));                   \
         attr = mnl_attr_next(attr))

using base::Addr;
using base::Prefix;

// Owns one netlink socket. The destructor also closes a socket whose bind failed, so callers can
// return straight away on an error from open().
struct Sock {
    mnl_socket* nl = nullptr;
    uint32_t seq = 0;
    ~Sock() {
        if (nl) mnl_socket_close(nl);
    }
    // With groups 0 the socket only receives answers to its own requests; a non-zero mask
    // subscribes it to those multicast groups. MNL_SOCKET_AUTOPID lets the kernel choose the port
    // id.
    base::Status open(unsigned groups = 0) {
        nl = mnl_socket_open(NETLINK_ROUTE);
        if (!nl) return base::failOs("netlink socket", errno);
        if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0)
            return base::failOs("netlink bind", errno);
        return {};
    }
};

using MsgFn = std::function<void(const nlmsghdr*)>;

// Bridges libmnl's C callback to a MsgFn passed through data. It returns MNL_CB_OK each time so
// that parsing goes on until the DONE or ACK message ends it.
int dispatch(const nlmsghdr* nlh, void* data) {
    (*static_cast<MsgFn*>(data))(nlh);
    return MNL_CB_OK;
}

// Sends one request and reads the answer to its end (a dump's DONE or an ACK).
base::Status talk(nlmsghdr* nlh, const std::string& what, MsgFn fn = {}) {
    Sock s;
    if (auto st = s.open(); !st) return st;
    // The socket is new for this call, so a fixed sequence number is enough; mnl_cb_run checks
    // replies against it and against the port id.
    nlh->nlmsg_seq = s.seq = 1;
    // Without this flag the kernel stays silent after a successful change, and the receive below
    // would block for good.
    nlh->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(s.nl, nlh, nlh->nlmsg_len) < 0) return base::failOs(what, errno);
    std::vector<char> buf(65536);
    uint32_t port = mnl_socket_get_portid(s.nl);
    // Calling an empty std::function throws, so requests without a handler get one that does
    // nothing.
    MsgFn empty = [](const nlmsghdr*) {};
    MsgFn* cb = fn ? &fn : &empty;
    // A dump can span several reads. mnl_cb_run gives MNL_CB_STOP at DONE or at an ACK carrying 0,
    // and MNL_CB_ERROR with errno set when the kernel refused: deleting a missing route, for
    // example, ends here with ESRCH. Any other result means more is to come.
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(s.nl, buf.data(), buf.size());
        if (n < 0) return base::failOs(what, errno);
        int r = mnl_cb_run(buf.data(), n, s.seq, port, dispatch, cb);
        if (r == MNL_CB_ERROR) return base::failOs(what, errno);
        if (r == MNL_CB_STOP) return {};
    }
}

// Copies 4 bytes for AF_INET and 16 for any other family, so p must point to that many. memcpy is
// used because netlink payloads are aligned to 4 bytes only.
Addr addrFrom(int family, const void* p) {
    if (family == AF_INET) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), p, 4);
        return Addr::v4(b);
    }
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return Addr::v6(b);
}

// The attribute's length follows the address itself, so the address must be of the family set in
// the message's fixed header.
void putAddr(nlmsghdr* nlh, uint16_t type, const Addr& a) {
    if (a.is4())
        mnl_attr_put(nlh, type, 4, a.as4().data());
    else
        mnl_attr_put(nlh, type, 16, a.as16().data());
}

int afOf(int family) {
    return family == 4 ? AF_INET : AF_INET6;
}

// Serves both table dumps and change notifications. It gives nothing for other message types,
// other families, and routes that are not unicast routes of the main table.
std::optional<RouteRow> parseRoute(const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return std::nullopt;
    auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return std::nullopt;
    RouteRow r;
    r.family = rt->rtm_family == AF_INET ? 4 : 6;
    r.protocol = rt->rtm_protocol;
    // rtm_table is one byte wide, so a table id such as 1000 arrives in full only in RTA_TABLE.
    // That is why the table is tested after the attributes have been read.
    uint32_t table = rt->rtm_table;
    Addr dst = r.family == 4 ? Addr::v4(0u) : Addr::v6({});
    const nlattr* a;
    OVRIN_ATTRS(a, nlh, sizeof(rtmsg)) {
        switch (mnl_attr_get_type(a)) {
            case RTA_DST:
                dst = addrFrom(rt->rtm_family, mnl_attr_get_payload(a));
                break;
            case RTA_GATEWAY:
                r.next = addrFrom(rt->rtm_family, mnl_attr_get_payload(a));
                break;
            case RTA_OIF:
                r.index = mnl_attr_get_u32(a);
                break;
            case RTA_PRIORITY:
                r.metric = mnl_attr_get_u32(a);
                break;
            case RTA_TABLE:
                table = mnl_attr_get_u32(a);
                break;
            case RTA_MULTIPATH: {
                // The first path stands for the route.
                auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(a));
                // An interface already taken from RTA_OIF is kept. The length is tested before the
                // first field of the next hop is read.
                if (mnl_attr_get_payload_len(a) >= sizeof(rtnexthop) && r.index == 0) {
                    r.index = nh->rtnh_ifindex;
                    const char* p = reinterpret_cast<const char*>(nh) + sizeof(rtnexthop);
                    const char* end = reinterpret_cast<const char*>(nh) + nh->rtnh_len;
                    // rtnh_len covers the rtnexthop header and the attributes nested behind it, so
                    // the walk ends there and not at the next path. A length below the attribute
                    // header's would stop p from advancing, hence the break. An IPv4 gateway takes
                    // 4 + 4 = 8 bytes, an IPv6 one 4 + 16 = 20.
                    while (p + sizeof(nlattr) <= end) {
                        auto* na = reinterpret_cast<const nlattr*>(p);
                        if (na->nla_len < sizeof(nlattr)) break;
                        if ((na->nla_type & NLA_TYPE_MASK) == RTA_GATEWAY)
                            r.next = addrFrom(rt->rtm_family, p + NLA_HDRLEN);
                        p += NLA_ALIGN(na->nla_len);
                    }
                }
                break;
            }
        }
    }
    // Leaves out the local table's entries as well as blackhole, unreachable and similar routes,
    // which name no usable path.
    if (table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST) return std::nullopt;
    // A route without a gateway gets the unspecified address of its own family, so readers can
    // call isUnspecified() on a valid address.
    if (!r.next.valid()) r.next = r.family == 4 ? Addr::v4(0u) : Addr::v6({});
    r.dest = Prefix(dst, rt->rtm_dst_len);
    return r;
}

// The checks run from the surest to the weakest: hardware type and flags from the kernel's message
// first, then hints from sysfs. A TUN device carries IFF_POINTOPOINT and so counts as kTypePpp.
// Whatever nothing else claims is Ethernet.
uint32_t typeOf(const ifinfomsg* ifi, const std::string& name) {
    if (ifi->ifi_type == ARPHRD_LOOPBACK) return kTypeLoopback;
    if (ifi->ifi_type == ARPHRD_PPP || (ifi->ifi_flags & IFF_POINTOPOINT)) return kTypePpp;
    if (ifi->ifi_type == 519 /* ARPHRD_RAWIP */) return kTypeWwan;
    // sysfs shows the namespace it was mounted in; trust it only when it
    // agrees on the index.
    std::string dir = "/sys/class/net/" + name;
    std::ifstream idx(dir + "/ifindex");
    int index = -1;
    // If another namespace's sysfs is mounted, the same name may stand there for a different
    // device, say index 2 instead of 5. The interface then falls through to Ethernet.
    if (idx >> index && index == ifi->ifi_index) {
        // Opening the paths only tests whether they exist; nothing is read from them.
        if (std::ifstream(dir + "/wireless") || std::ifstream(dir + "/phy80211/name"))
            return kTypeWifi;
        std::ifstream ue(dir + "/uevent");
        for (std::string line; std::getline(ue, line);) {
            if (line == "DEVTYPE=wlan") return kTypeWifi;
            if (line == "DEVTYPE=wwan") return kTypeWwan;
        }
    }
    return kTypeEthernet;
}

// Accepts RTM_NEWLINK only, which is also the type of the answers to RTM_GETLINK. The metric keeps
// its default of 0.
std::optional<IfRow> parseLink(const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return std::nullopt;
    auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    IfRow r;
    r.index = ifi->ifi_index;
    // IFF_UP is the administrator's setting and IFF_RUNNING the operational state. An enabled port
    // with its cable pulled has the first without the second and counts as down.
    r.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    const nlattr* a;
    OVRIN_ATTRS(a, nlh, sizeof(ifinfomsg)) {
        switch (mnl_attr_get_type(a)) {
            case IFLA_IFNAME:
                r.name = mnl_attr_get_str(a);
                break;
            case IFLA_IFALIAS:
                r.alias = mnl_attr_get_str(a);
                break;
            case IFLA_MTU:
                r.mtu = mnl_attr_get_u32(a);
                break;
        }
    }
    // Done after the loop, since both the fallback and typeOf need the name whatever the order of
    // the attributes.
    if (r.alias.empty()) r.alias = r.name;
    r.type = typeOf(ifi, r.name);
    return r;
}

// libmnl writes the message header straight into these bytes, so they need the alignment of
// nlmsghdr.
struct Buf {
    alignas(nlmsghdr) char b[8192];
};

// The returned pointer points into buf, which must therefore live until talk() has returned.
nlmsghdr* header(Buf& buf, uint16_t type, uint16_t flags) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.b);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    return nlh;
}

// Builds the message for both adding and deleting; type and flags make the difference. The route
// goes to the main table, the same one parseRoute reads.
base::Status routeMsg(const RouteRow& r, uint16_t type, uint16_t flags, const char* what) {
    Buf buf;
    nlmsghdr* nlh = header(buf, type, flags);
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = afOf(r.family);
    rt->rtm_dst_len = r.dest.bits();
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = r.protocol;
    rt->rtm_type = RTN_UNICAST;
    bool gw = r.next.valid() && !r.next.isUnspecified();
    // For a deletion RT_SCOPE_NOWHERE matches a route of any scope, so the caller need not know
    // it. For an addition, a route through a gateway has universe scope, while one without reaches
    // its destination directly on the link.
    rt->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE
                    : gw                 ? RT_SCOPE_UNIVERSE
                                         : RT_SCOPE_LINK;
    if (r.dest.bits() > 0) putAddr(nlh, RTA_DST, r.dest.masked().addr());
    if (gw) putAddr(nlh, RTA_GATEWAY, r.next);
    // Index 0 names no interface; leaving the attribute out lets the kernel find one through the
    // gateway.
    if (r.index) mnl_attr_put_u32(nlh, RTA_OIF, r.index);
    // Linux stores an IPv6 route added with metric 0 under 1024, so it reads back with another
    // metric than was given. In a deletion 0 matches any metric.
    mnl_attr_put_u32(nlh, RTA_PRIORITY, r.metric);
    return talk(nlh, what);
}

base::Status addrMsg(uint32_t index, const Prefix& p, uint16_t type, uint16_t flags,
                     const char* what) {
    Buf buf;
    nlmsghdr* nlh = header(buf, type, flags);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = p.addr().is4() ? AF_INET : AF_INET6;
    ifa->ifa_prefixlen = p.bits();
    ifa->ifa_index = index;
    // Without IFA_F_NODAD an IPv6 address stays tentative while the kernel looks for duplicates,
    // and cannot be bound at once.
    ifa->ifa_flags = p.addr().is4() ? 0 : IFA_F_NODAD;
    // On a point-to-point link IFA_ADDRESS is the peer's address; giving the same address twice
    // means there is no separate peer. Host bits are kept, as they are the address itself.
    putAddr(nlh, IFA_LOCAL, p.addr());
    putAddr(nlh, IFA_ADDRESS, p.addr());
    return talk(nlh, what);
}

// Hands each message to `each`; after a read in which `each` found one that
// matters, and after the kernel dropped messages for want of room, calls
// `changed` once.
class ThreadWatch final : public Watch {
  public:
    using Each = std::function<bool(const nlmsghdr*)>;
    // Takes ownership of the socket and of the stop descriptor. The thread starts in the body,
    // once both members it reads are set.
    ThreadWatch(std::unique_ptr<Sock> s, int stop, Each each, std::function<void()> changed)
        : sock_(std::move(s)), stop_(stop) {
        // The thread shares this thread's network namespace.
        thread_ = std::thread(
            [this, each = std::move(each), changed = std::move(changed)] { loop(each, changed); });
    }
    // The write makes stop_ readable and wakes the poll. The join must come before the close, so
    // that the loop does not use a closed descriptor; sock_ closes after that. Since the join
    // waits for a running callback, the callback must not destroy the watch.
    ~ThreadWatch() override {
        uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        thread_.join();
        close(stop_);
    }

  private:
    void loop(const Each& each, const std::function<void()>& changed) {
        std::vector<char> buf(65536);
        pollfd fds[2] = {{mnl_socket_get_fd(sock_->nl), POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stopping is tested before the socket is read, so a stream of further changes cannot
            // delay the destructor.
            if (fds[1].revents) return;
            ssize_t n = mnl_socket_recvfrom(sock_->nl, buf.data(), buf.size());
            if (n < 0) {
                // Lost some: whatever they said, look again.
                if (errno == ENOBUFS) {
                    changed();
                    continue;
                }
                return;
            }
            auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
            int len = static_cast<int>(n);
            bool any = false;
            while (mnl_nlmsg_ok(nlh, len)) {
                // each() stands first so that it sees every message, even after one has already
                // matched. Three messages with two matches still give one call of changed().
                any = each(nlh) || any;
                nlh = mnl_nlmsg_next(nlh, &len);
            }
            if (any) changed();
        }
    }
    std::unique_ptr<Sock> sock_;
    int stop_;
    std::thread thread_;
};

}  // namespace

// Asks for a full dump of one family; parseRoute then keeps the main table's unicast routes. If
// the dump fails midway, the rows read so far are dropped.
base::Result<std::vector<RouteRow>> routeTable(int family) {
    Buf buf;
    nlmsghdr* nlh = header(buf, RTM_GETROUTE, NLM_F_DUMP);
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = afOf(family);
    std::vector<RouteRow> rows;
    auto st = talk(nlh, "read routes", [&](const nlmsghdr* m) {
        if (auto r = parseRoute(m)) rows.push_back(std::move(*r));
    });
    if (!st) return std::unexpected(st.error());
    return rows;
}

base::Result<std::vector<IfRow>> interfaces() {
    Buf buf;
    nlmsghdr* nlh = header(buf, RTM_GETLINK, NLM_F_DUMP);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    std::vector<IfRow> rows;
    auto st = talk(nlh, "read interfaces", [&](const nlmsghdr* m) {
        if (auto r = parseLink(m)) rows.push_back(std::move(*r));
    });
    if (!st) return std::unexpected(st.error());
    return rows;
}

// Without NLM_F_DUMP the kernel answers for this one index, and an unknown index comes back as an
// error through talk().
base::Result<IfRow> interfaceRow(uint32_t index) {
    Buf buf;
    nlmsghdr* nlh = header(buf, RTM_GETLINK, 0);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index);
    std::optional<IfRow> row;
    auto st = talk(nlh, "read interface", [&](const nlmsghdr* m) {
        if (auto r = parseLink(m)) row = std::move(*r);
    });
    if (!st) return std::unexpected(st.error());
    // Covers an answer that ended well but held no link message.
    if (!row) return base::failOs("read interface", ENODEV);
    return *row;
}

// Reads the whole list and compares kernel names exactly; the alias is not considered.
base::Result<IfRow> interfaceByName(std::string_view name) {
    auto all = interfaces();
    if (!all) return std::unexpected(all.error());
    for (auto& r : *all)
        if (r.name == name) return r;
    return base::failOs("interface " + std::string(name), ENODEV);
}

// NLM_F_EXCL makes adding a route that already exists fail with EEXIST instead of changing it.
base::Status addRoute(const RouteRow& r) {
    return routeMsg(r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "add route");
}

base::Status deleteRoute(const RouteRow& r) {
    return routeMsg(r, RTM_DELROUTE, 0, "delete route");
}

// NLM_F_REPLACE lets the same address be set again without an error, unlike addRoute.
base::Status addAddress(uint32_t index, const Prefix& p) {
    return addrMsg(index, p, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, "add address");
}

base::Status deleteAddress(uint32_t index, const Prefix& p) {
    return addrMsg(index, p, RTM_DELADDR, 0, "delete address");
}

base::Result<std::vector<Prefix>> addresses(uint32_t index, int family) {
    Buf buf;
    nlmsghdr* nlh = header(buf, RTM_GETADDR, NLM_F_DUMP);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = afOf(family);
    std::vector<Prefix> out;
    auto st = talk(nlh, "read addresses", [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        // The dump can hold the addresses of all interfaces, so the index is matched here.
        if (a->ifa_index != index || a->ifa_family != afOf(family)) return;
        const nlattr* at;
        std::optional<Addr> local, address;
        OVRIN_ATTRS(at, m, sizeof(ifaddrmsg)) {
            if (mnl_attr_get_type(at) == IFA_LOCAL)
                local = addrFrom(a->ifa_family, mnl_attr_get_payload(at));
            if (mnl_attr_get_type(at) == IFA_ADDRESS)
                address = addrFrom(a->ifa_family, mnl_attr_get_payload(at));
        }
        // When both are present, IFA_LOCAL is the interface's own address and IFA_ADDRESS may be
        // the peer's. IPv6 addresses usually come with IFA_ADDRESS alone.
        if (auto x = local ? local : address) out.emplace_back(*x, a->ifa_prefixlen);
    });
    if (!st) return std::unexpected(st.error());
    return out;
}

// Without NLM_F_CREATE this changes an existing link only. MTU, alias and state travel in one
// request.
base::Status setLink(uint32_t index, uint32_t mtu, std::string_view alias) {
    Buf buf;
    nlmsghdr* nlh = header(buf, RTM_NEWLINK, 0);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index);
    ifi->ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
    ifi->ifi_change = IFF_UP;
    if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
    // The length is passed explicitly because a string_view need not end in a zero byte.
    if (!alias.empty()) mnl_attr_put(nlh, IFLA_IFALIAS, alias.size(), alias.data());
    return talk(nlh, "set interface");
}

base::Result<std::unique_ptr<Watch>> watchDefault(std::function<void()> f) {
    auto s = std::make_unique<Sock>();
    // Linux sends no deletions for the IPv4 routes it flushes when their link
    // goes down or loses its address, so links and addresses count as well.
    unsigned groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK | RTMGRP_IPV4_IFADDR |
                      RTMGRP_IPV6_IFADDR;
    // The socket subscribes before the thread exists; changes in between wait in its queue and are
    // read once the loop starts.
    if (auto st = s->open(groups); !st) return std::unexpected(st.error());
    int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) return base::failOs("eventfd", errno);
    auto each = [](const nlmsghdr* m) {
        switch (m->nlmsg_type) {
            case RTM_NEWROUTE:
            case RTM_DELROUTE: {
                auto r = parseRoute(m);
                return r && r->dest.bits() == 0;
            }
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR:
                return true;
        }
        return false;
    };
    return std::make_unique<ThreadWatch>(std::move(s), stop, each, std::move(f));
}

}  // namespace ovrin::routing
