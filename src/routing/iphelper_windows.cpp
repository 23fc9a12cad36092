// The routing seam over IP Helper. Interfaces are named by their index here
// as on Linux (the tables carry it beside the LUID, and every call takes it);
// an interface's metric is its IP interface metric of the family asked, IPv4
// first. Change notifications come from IP Helper's own threads.
#include <winsock2.h>
#include <ws2ipdef.h>
// winsock2.h before windows.h and the IP Helper headers.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/wide_windows.hpp"
#include "routing/iphelper.hpp"

namespace ovrin::routing {

using base::narrow;
namespace {

ADDRESS_FAMILY familyOf(int family) {
    return family == 6 ? AF_INET6 : AF_INET;
}

// Any family other than AF_INET is read as IPv6.
base::Addr fromSockaddr(const SOCKADDR_INET& sa) {
    if (sa.si_family == AF_INET) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &sa.Ipv4.sin_addr, 4);
        return base::Addr::v4(b);
    }
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa.Ipv6.sin6_addr, 16);
    return base::Addr::v6(b);
}

// The family comes separately because the address may be invalid. It then stays all zero, which as
// a next hop means there is no gateway.
SOCKADDR_INET toSockaddr(const base::Addr& a, int family) {
    SOCKADDR_INET sa{};
    if (family == 4) {
        sa.Ipv4.sin_family = AF_INET;
        if (a.valid()) {
            auto b = a.as4();
            std::memcpy(&sa.Ipv4.sin_addr, b.data(), 4);
        }
    } else {
        sa.Ipv6.sin6_family = AF_INET6;
        if (a.valid()) std::memcpy(&sa.Ipv6.sin6_addr, a.as16().data(), 16);
    }
    return sa;
}

// Searches the IPv4 table and then the IPv6 one, and returns the first match. A table that cannot
// be read is skipped, and 0 is the answer when neither lists the interface. Each table is freed on
// both ways out of its loop.
uint32_t interfaceMetric(NET_IFINDEX index) {
    for (ADDRESS_FAMILY f : {AF_INET, AF_INET6}) {
        MIB_IPINTERFACE_TABLE* t = nullptr;
        if (GetIpInterfaceTable(f, &t) != NO_ERROR) continue;
        for (ULONG i = 0; i < t->NumEntries; ++i) {
            if (t->Table[i].InterfaceIndex != index) continue;
            uint32_t metric = t->Table[i].Metric;
            FreeMibTable(t);
            return metric;
        }
        FreeMibTable(t);
    }
    return 0;
}

// Shared by the list and the single lookup, so both fill a row alike. Each call reads the IP
// interface tables again for the metric.
IfRow fromIfRow(const MIB_IF_ROW2& r) {
    IfRow row;
    row.index = r.InterfaceIndex;
    // Zeroed and one byte longer than the longest name. If the conversion fails, name stays empty
    // and the row is still returned.
    char name[IF_MAX_STRING_SIZE + 1]{};
    // The name sockets and tables know the interface by, as Linux's kernel name.
    if (ConvertInterfaceLuidToNameA(&r.InterfaceLuid, name, sizeof(name)) == NO_ERROR)
        row.name = name;
    row.alias = narrow(r.Alias);
    if (row.alias.empty()) row.alias = row.name;
    row.up = r.OperStatus == IfOperStatusUp;
    row.type = r.Type;
    row.mtu = r.Mtu;
    row.metric = interfaceMetric(r.InterfaceIndex);
    return row;
}

// Used for adding and deleting, so both describe a route in the same way.
MIB_IPFORWARD_ROW2 toForwardRow(const RouteRow& r) {
    MIB_IPFORWARD_ROW2 row;
    // Must come first: the structure is otherwise uninitialised, and this call sets its lifetimes
    // and other fields to defaults. The LUID stays unset, so the system goes by InterfaceIndex.
    InitializeIpForwardEntry(&row);
    row.InterfaceIndex = r.index;
    row.DestinationPrefix.Prefix = toSockaddr(r.dest.addr(), r.family);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(r.dest.bits());
    row.NextHop = toSockaddr(r.next, r.family);
    row.Metric = r.metric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(r.protocol);
    return row;
}

}  // namespace

// Returns the routes of the family as the system lists them, with no filter on type.
base::Result<std::vector<RouteRow>> routeTable(int family) {
    MIB_IPFORWARD_TABLE2* t = nullptr;
    DWORD rc = GetIpForwardTable2(familyOf(family), &t);
    if (rc != NO_ERROR) return base::failSystem("route table", rc);
    std::vector<RouteRow> out;
    for (ULONG i = 0; i < t->NumEntries; ++i) {
        const auto& r = t->Table[i];
        RouteRow row;
        row.family = family;
        row.dest = base::Prefix(fromSockaddr(r.DestinationPrefix.Prefix),
                                r.DestinationPrefix.PrefixLength);
        row.next = fromSockaddr(r.NextHop);
        row.index = r.InterfaceIndex;
        // This is the route's own metric. Windows ranks routes by its sum with the interface
        // metric: 5 here on an interface of metric 25 counts as 30.
        row.metric = r.Metric;
        row.protocol = static_cast<uint8_t>(r.Protocol);
        out.push_back(std::move(row));
    }
    FreeMibTable(t);
    return out;
}

base::Result<std::vector<IfRow>> interfaces() {
    MIB_IF_TABLE2* t = nullptr;
    DWORD rc = GetIfTable2(&t);
    if (rc != NO_ERROR) return base::failSystem("interfaces", rc);
    std::vector<IfRow> out;
    for (ULONG i = 0; i < t->NumEntries; ++i) out.push_back(fromIfRow(t->Table[i]));
    FreeMibTable(t);
    return out;
}

// The rest of the row is zero, including the LUID, so GetIfEntry2 looks the interface up by index.
base::Result<IfRow> interfaceRow(uint32_t index) {
    MIB_IF_ROW2 r{};
    r.InterfaceIndex = index;
    DWORD rc = GetIfEntry2(&r);
    if (rc != NO_ERROR) return base::failSystem("interface " + std::to_string(index), rc);
    return fromIfRow(r);
}

// Accepts the system name as well as the friendly name that users see, such as "Ethernet". The
// first row matching either one wins.
base::Result<IfRow> interfaceByName(std::string_view name) {
    auto all = interfaces();
    if (!all) return std::unexpected(all.error());
    for (auto& r : *all)
        if (r.name == name || r.alias == name) return r;
    return base::failSystem("interface " + std::string(name), ERROR_NOT_FOUND);
}

// Fails if the route already exists; nothing is replaced.
base::Status addRoute(const RouteRow& r) {
    auto row = toForwardRow(r);
    DWORD rc = CreateIpForwardEntry2(&row);
    if (rc != NO_ERROR) return base::failSystem("add route " + r.dest.toString(), rc);
    return {};
}

// Windows finds the route by destination, next hop and interface, so these must be the ones it was
// added with. The metric does not take part.
base::Status deleteRoute(const RouteRow& r) {
    auto row = toForwardRow(r);
    DWORD rc = DeleteIpForwardEntry2(&row);
    if (rc != NO_ERROR) return base::failSystem("delete route " + r.dest.toString(), rc);
    return {};
}

// The system's table covers all interfaces of the family, so rows of other indexes are skipped. An
// interface without addresses gives an empty list, not an error.
base::Result<std::vector<base::Prefix>> addresses(uint32_t index, int family) {
    MIB_UNICASTIPADDRESS_TABLE* t = nullptr;
    DWORD rc = GetUnicastIpAddressTable(familyOf(family), &t);
    if (rc != NO_ERROR) return base::failSystem("addresses", rc);
    std::vector<base::Prefix> out;
    for (ULONG i = 0; i < t->NumEntries; ++i) {
        const auto& a = t->Table[i];
        if (a.InterfaceIndex != index) continue;
        out.emplace_back(fromSockaddr(a.Address), a.OnLinkPrefixLength);
    }
    FreeMibTable(t);
    return out;
}

namespace {

// The family follows the address itself. As with routes, the initialising call must precede the
// assignments, which override its defaults.
MIB_UNICASTIPADDRESS_ROW addressRow(uint32_t index, const base::Prefix& p) {
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceIndex = index;
    row.Address = toSockaddr(p.addr(), p.addr().is4() ? 4 : 6);
    row.OnLinkPrefixLength = static_cast<UINT8>(p.bits());
    return row;
}

}  // namespace

// An address that is already present is reported as an error, while the Linux counterpart replaces
// it.
base::Status addAddress(uint32_t index, const base::Prefix& p) {
    auto row = addressRow(index, p);
    DWORD rc = CreateUnicastIpAddressEntry(&row);
    if (rc != NO_ERROR) return base::failSystem("add address " + p.toString(), rc);
    return {};
}

base::Status deleteAddress(uint32_t index, const base::Prefix& p) {
    auto row = addressRow(index, p);
    DWORD rc = DeleteUnicastIpAddressEntry(&row);
    if (rc != NO_ERROR) return base::failSystem("delete address " + p.toString(), rc);
    return {};
}

namespace {

// Route, interface and address changes of both families, each a call of f.
class HelperWatch : public Watch {
  public:
    explicit HelperWatch(std::function<void()> f) : f_(std::move(f)) {}
    // Registrations that were not made have left their handle null and are skipped, so this also
    // cleans up after a start() that failed halfway. Because cancelling waits, f must not destroy
    // the watch from within its own call.
    ~HelperWatch() override {
        // Cancelling waits for callbacks in progress, so f_ outlives them.
        for (HANDLE h : handles_)
            if (h) CancelMibChangeNotify2(h);
    }

    // Call once, on an object that will not move: the system keeps this as the callbacks' context.
    // FALSE asks for no initial notification, so f first runs on a real change. The first failure
    // stops the remaining registrations.
    base::Status start() {
        DWORD rc = NotifyRouteChange2(AF_UNSPEC, onRoute, this, FALSE, &handles_[0]);
        if (rc == NO_ERROR)
            rc = NotifyIpInterfaceChange(AF_UNSPEC, onInterface, this, FALSE, &handles_[1]);
        if (rc == NO_ERROR)
            rc = NotifyUnicastIpAddressChange(AF_UNSPEC, onAddress, this, FALSE, &handles_[2]);
        if (rc != NO_ERROR) return base::failSystem("route watch", rc);
        return {};
    }

  private:
    static void WINAPI onRoute(void* self, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE) {
        // Only a default route coming or going matters; a row of nullptr is
        // a whole-table change.
        if (row && row->DestinationPrefix.PrefixLength != 0) return;
        static_cast<HelperWatch*>(self)->fire();
    }
    // The row is not looked at: any change to an IP interface of either family may affect the
    // default route.
    static void WINAPI onInterface(void* self, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
        static_cast<HelperWatch*>(self)->fire();
    }
    static void WINAPI onAddress(void* self, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE) {
        static_cast<HelperWatch*>(self)->fire();
    }
    // The three registrations can call back on different threads at once. The lock makes them take
    // turns, so a slow f holds up the notifications behind it.
    void fire() {
        std::lock_guard lock(mu_);  // one call at a time, as on one thread
        f_();
    }

    std::function<void()> f_;
    std::mutex mu_;
    HANDLE handles_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace

// If start() fails, w is destroyed on return, which cancels whatever had been registered.
base::Result<std::unique_ptr<Watch>> watchDefault(std::function<void()> f) {
    auto w = std::make_unique<HelperWatch>(std::move(f));
    if (auto st = w->start(); !st) return std::unexpected(st.error());
    return std::unique_ptr<Watch>(std::move(w));
}

}  // namespace ovrin::routing
