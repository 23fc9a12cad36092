// The adapter's system calls on Windows: IP Helper for routes, addresses,
// interface settings and change notifications, SetInterfaceDnsSettings for
// DNS (the interface's registry values before Windows 10 2004), dnsapi for
// the cache, the registry for DisabledComponents and the build, WFP for the
// leak filters.
// The project's headers first: windows.h defines "interface", a name they use.
#include "base/wide_windows.hpp"
#include "routing/iphelper.hpp"
#include "tun/tun.hpp"
#include "tun/wintun_windows.hpp"
// wintun_windows.hpp brought Winsock, IP Helper and windows.h.

#include <algorithm>
#include <cstring>

namespace ovrin::tun {

namespace {

using base::Addr;
using base::Prefix;

// SetInterfaceDnsSettings (iphlpapi, Windows 10 2004 and later), which the
// mingw-w64 headers lack; declared from its documented prototype.
struct DnsInterfaceSettings {
    // The function is called through a looked-up address, so nothing checks this layout at build
    // time. Field order and types must stay as they are, including the padding the compiler puts
    // between Version and the 64-bit Flags.
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};
constexpr ULONG kDnsSettingsVersion1 = 1;
// Flags tells the system which fields to apply; fields without their flag are left as they are on
// the interface. The IPv6 flag is different: it picks the family the call is for.
constexpr ULONG64 kDnsSettingIpv6 = 0x1;
constexpr ULONG64 kDnsSettingNameServer = 0x2;
constexpr ULONG64 kDnsSettingSearchList = 0x4;
constexpr ULONG64 kDnsSettingRegistrationEnabled = 0x8;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

// Looked up once and then kept. The module handle is enough because this code already links to
// iphlpapi. Null means that this Windows lacks the function, and callers must take their older
// path.
SetInterfaceDnsSettingsFn setDnsSettings() {
    static const auto fn = [] {
        HMODULE lib = GetModuleHandleW(L"iphlpapi.dll");
        return reinterpret_cast<SetInterfaceDnsSettingsFn>(
            lib ? reinterpret_cast<void*>(GetProcAddress(lib, "SetInterfaceDnsSettings"))
                : nullptr);
    }();
    return fn;
}

// Anything but 6 counts as IPv4.
ADDRESS_FAMILY af(int family) {
    return family == 6 ? AF_INET6 : AF_INET;
}

std::wstring joined(const std::vector<Addr>& servers) {
    std::string s;
    for (const auto& a : servers) s += (s.empty() ? "" : ",") + a.toString();
    return base::wide(s);
}

std::wstring guidText(const GUID& g) {
    wchar_t buf[64];
    // The text is 38 characters with its braces, plus the terminator, so 64 is ample. The
    // interface keys in the registry are named in this braced form.
    StringFromGUID2(g, buf, 64);
    return buf;
}

// The interface settings as the set-up sees them, over IP Helper's row.
IpInterface fromRow(const MIB_IPINTERFACE_ROW& r) {
    IpInterface s;
    // Router discovery has a third state in the row, controlled by DHCP, which also reads as true
    // here. toRow has to allow for that.
    s.routerDiscovery = r.RouterDiscoveryBehavior != RouterDiscoveryDisabled;
    s.dadTransmits = r.DadTransmits;
    s.managedAddressConfiguration = r.ManagedAddressConfigurationSupported;
    s.otherStatefulConfiguration = r.OtherStatefulConfigurationSupported;
    s.mtu = r.NlMtu;
    s.automaticMetric = r.UseAutomaticMetric;
    s.metric = r.Metric;
    s.weakHostSend = r.WeakHostSend;
    s.forwarding = r.ForwardingEnabled;
    return s;
}

void toRow(const IpInterface& s, MIB_IPINTERFACE_ROW& r) {
    // Leave a setting the set-up did not change as the system has it.
    IpInterface was = fromRow(r);
    // Written only on a change: a row left to DHCP reads as true, and writing that back would turn
    // it into "enabled". The other settings convert without such a loss and are copied as they
    // are.
    if (s.routerDiscovery != was.routerDiscovery)
        r.RouterDiscoveryBehavior =
            s.routerDiscovery ? RouterDiscoveryEnabled : RouterDiscoveryDisabled;
    r.DadTransmits = s.dadTransmits;
    r.ManagedAddressConfigurationSupported = s.managedAddressConfiguration;
    r.OtherStatefulConfigurationSupported = s.otherStatefulConfiguration;
    r.NlMtu = s.mtu;
    r.UseAutomaticMetric = s.automaticMetric;
    r.Metric = s.metric;
    r.WeakHostSend = s.weakHostSend;
    r.ForwardingEnabled = s.forwarding;
    // The IPv4 row is refused with a site prefix length.
    if (r.Family == AF_INET) r.SitePrefixLength = 0;
}

// The row is found by LUID, or by index when the LUID is zero. Callers therefore give one and
// leave the other zero.
base::Result<MIB_IPINTERFACE_ROW> readRow(NET_LUID luid, uint32_t index, int family) {
    MIB_IPINTERFACE_ROW r;
    InitializeIpInterfaceEntry(&r);
    r.Family = af(family);
    r.InterfaceLuid = luid;
    r.InterfaceIndex = index;
    DWORD rc = GetIpInterfaceEntry(&r);
    if (rc != NO_ERROR) return base::failSystem("interface settings", rc);
    return r;
}

// Runs a program of the system folder with its window hidden; succeeds when
// it exits with 0 and prints nothing.
base::Status runHidden(const std::wstring& program, const std::vector<std::string>& args) {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    // When the buffer is too small the return value is the size needed and the path is not usable,
    // hence the upper check as well.
    if (n == 0 || n >= MAX_PATH) return base::failSystem("system directory", GetLastError());
    std::wstring exe = std::wstring(dir) + L"\\" + program;
    // The quotes keep a path with spaces together as the program's name. Arguments are appended
    // unquoted, so they must not contain spaces; the one caller here passes none that do.
    std::wstring cmd = L"\"" + exe + L"\"";
    std::string shown;
    for (const auto& a : args) {
        cmd += L" " + base::wide(a);
        shown += " " + a;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return base::failSystem("pipe", GetLastError());
    // The pipe was made inheritable for the child's sake, which applies to both ends. Our reading
    // end is taken out again so that the child receives only the writing end.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdOutput = wr;
    si.hStdError = wr;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi);
    // Taken before CloseHandle, which could replace the error of a failed start.
    DWORD startErr = GetLastError();
    // Our copy of the writing end must be closed before reading. While it is open the pipe never
    // reports its end, and the read loop would wait for ever after the child has exited.
    CloseHandle(wr);
    if (!ok) {
        CloseHandle(rd);
        return base::failSystem("netsh", startErr);
    }
    // The output is read to its end before the wait for the exit. In the other order a child that
    // fills the pipe would block on writing while we wait for it.
    std::string out;
    char chunk[512];
    DWORD got = 0;
    while (ReadFile(rd, chunk, sizeof chunk, &got, nullptr) && got > 0) out.append(chunk, got);
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts as a failure, so an exit code that cannot be read does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    // With white space cut from both ends, output of blank lines only counts as no output in the
    // test below.
    size_t lead = 0;
    while (lead < out.size() && std::isspace(static_cast<unsigned char>(out[lead]))) ++lead;
    out.erase(0, lead);
    if (code == 0 && out.empty()) return {};
    return base::failWrap("netsh" + shown + ": " + out,
                          base::Error::system("exit status " + std::to_string(code), code));
}

// One adapter's system calls. attach must come first, as the other calls find the adapter by
// luid_. getInterface keeps the row that setInterface of the same family then changes, and index_
// holds the last index found, for the calls that do not look it up again.
class IpHelperSystem final : public TunSystem {
  public:
    void attach(uint64_t luid) override {
        luid_.Value = luid;
        NET_IFINDEX i = 0;
        // A failure is not reported: the adapter may still be appearing, and index() asks again
        // later.
        if (ConvertInterfaceLuidToIndex(&luid_, &i) == NO_ERROR) index_ = i;
    }

    // Asks the system on each call and refreshes index_, which clear and the netsh call use.
    base::Result<uint32_t> index() override {
        NET_IFINDEX i = 0;
        DWORD rc = ConvertInterfaceLuidToIndex(&luid_, &i);
        if (rc != NO_ERROR) return base::failSystem("adapter index", rc);
        index_ = i;
        return uint32_t(i);
    }

    std::string alias() override {
        wchar_t buf[IF_MAX_STRING_SIZE + 1]{};
        if (ConvertInterfaceLuidToAlias(&luid_, buf, IF_MAX_STRING_SIZE + 1) != NO_ERROR) return {};
        return base::narrow(buf);
    }

    // Makes the adapter's own routes equal to the list: those not in it go first, then the list is
    // added. A route that exists already counts as done, so a retry with the same list works.
    // Failed deletions are ignored. An empty list removes all of ours, which clear relies on.
    base::Status setRoutes(int family, const std::vector<Prefix>& routes) override {
        auto idx = index();
        if (!idx) return std::unexpected(idx.error());
        auto table = routing::routeTable(family);
        if (!table) return std::unexpected(table.error());
        // Ours are the network-management routes on the adapter; the
        // system's own (on-link, multicast) stay.
        for (const auto& r : *table)
            if (r.index == *idx && r.protocol == MIB_IPPROTO_NETMGMT &&
                std::find(routes.begin(), routes.end(), r.dest) == routes.end())
                (void)routing::deleteRoute(r);
        for (const auto& p : routes) {
            // The zero next hop makes the route on-link. The protocol value is what marks the
            // route as ours when the next call looks for old ones.
            routing::RouteRow row{.family = family,
                                  .dest = p,
                                  .next = family == 4 ? Addr::v4(0u) : Addr::v6({}),
                                  .index = *idx,
                                  .metric = 0,
                                  .protocol = MIB_IPPROTO_NETMGMT};
            auto st = routing::addRoute(row);
            if (!st && st.error().osError() != ERROR_OBJECT_ALREADY_EXISTS) return st;
        }
        return {};
    }

    base::Status setAddresses(int family, const std::vector<Prefix>& addrs) override {
        auto idx = index();
        if (!idx) return std::unexpected(idx.error());
        auto have = routing::addresses(*idx, family);
        if (!have) return std::unexpected(have.error());
        // The system's link-local address stays, as the on-link routes do.
        for (const auto& a : *have)
            if (!a.addr().isLinkLocalUnicast() &&
                std::find(addrs.begin(), addrs.end(), a) == addrs.end())
                (void)routing::deleteAddress(*idx, a);
        for (const auto& a : addrs) {
            auto st = routing::addAddress(*idx, a);
            if (!st && st.error().osError() != ERROR_OBJECT_ALREADY_EXISTS) return st;
        }
        return {};
    }

    base::Result<IpInterface> getInterface(int family) override {
        auto r = readRow(luid_, 0, family);
        if (!r) return std::unexpected(r.error());
        // The whole row is kept, as IpInterface carries only some of its fields. Slot 0 is IPv4,
        // slot 1 IPv6.
        rows_[family == 6] = *r;
        return fromRow(*r);
    }

    base::Status setInterface(int family, const IpInterface& s) override {
        // Needs a getInterface of the same family before it; without one it would start from a
        // zeroed row. The change is made on a copy, so the stored row stays as it was read.
        MIB_IPINTERFACE_ROW r = rows_[family == 6];
        toRow(s, r);
        DWORD rc = SetIpInterfaceEntry(&r);
        if (rc != NO_ERROR) return base::failSystem("set interface settings", rc);
        return {};
    }

    base::Status setDNS(int family, const std::vector<Addr>& servers) override {
        GUID g;
        DWORD rc = ConvertInterfaceLuidToGuid(&luid_, &g);
        if (rc != NO_ERROR) return base::failSystem("adapter guid", rc);
        // The structure only points into these two strings, so they must live until the call
        // returns.
        std::wstring list = joined(servers), empty;
        if (auto set = setDnsSettings()) {
            DnsInterfaceSettings s{};
            s.Version = kDnsSettingsVersion1;
            s.Flags =
                kDnsSettingNameServer | kDnsSettingSearchList | (family == 6 ? kDnsSettingIpv6 : 0);
            s.NameServer = list.data();
            s.SearchList = empty.data();
            rc = set(g, &s);
            if (rc != NO_ERROR) return base::failSystem("set dns", rc);
            return {};
        }
        // Older Windows reads the interface's NameServer value.
        std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") +
                           (family == 6 ? L"Tcpip6" : L"Tcpip") + L"\\Parameters\\Interfaces\\" +
                           guidText(g);
        LSTATUS ls = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", REG_SZ,
                                     list.c_str(), DWORD((list.size() + 1) * sizeof(wchar_t)));
        if (ls != ERROR_SUCCESS) return base::failSystem("set dns", DWORD(ls));
        return {};
    }

    void sleep(std::chrono::milliseconds d) override { Sleep(DWORD(d.count())); }

    bool ipv6Off() override {
        DWORD v = 0, size = sizeof v;
        LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE,
                                  L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters",
                                  L"DisabledComponents", RRF_RT_REG_DWORD, nullptr, &v, &size);
        // Only this bit is tested: 0xff counts as off, 0x20 does not. A value that is missing or
        // unreadable means IPv6 is on.
        return rc == ERROR_SUCCESS && (v & 0x10) != 0;
    }

    uint32_t build() override {
        wchar_t buf[32]{};
        DWORD size = sizeof buf;
        LSTATUS rc =
            RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         L"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, buf, &size);
        // 0 stands for a build that could not be read. Otherwise the text is read as decimal, so
        // "19045" gives 19045, which the 16-bit mask leaves unchanged.
        if (rc != ERROR_SUCCESS) return 0;
        return uint32_t(wcstoul(buf, nullptr, 10)) & 0xffff;
    }

    base::Result<std::vector<Addr>> otherDNS() override { return adapterDNS(luid_.Value, true); }

    base::Status disableRegistration(const std::vector<Addr>& dns) override {
        GUID g;
        DWORD rc = ConvertInterfaceLuidToGuid(&luid_, &g);
        if (rc != NO_ERROR) return base::failSystem("adapter guid", rc);
        // Also the sign for the fallback: it stays when the function is not there, and the
        // function itself may return it. Any other error ends the call below.
        rc = ERROR_PROC_NOT_FOUND;
        if (auto set = setDnsSettings()) {
            DnsInterfaceSettings s{};
            s.Version = kDnsSettingsVersion1;
            // Only the registration flag is set, so the servers written by setDNS are not touched.
            s.Flags = kDnsSettingRegistrationEnabled;
            s.RegistrationEnabled = 0;
            rc = set(g, &s);
        }
        if (rc == NO_ERROR) return {};
        if (rc != ERROR_PROC_NOT_FOUND) return base::failSystem("dns registration", rc);
        // Before Windows 10 2004 only netsh turns it off, and it replaces
        // the servers while at it.
        std::string first = "127.0.0.1";
        for (const auto& a : dns)
            if (a.unmap().is4()) {
                first = a.unmap().toString();
                break;
            }
        std::vector<base::Error> errs;
        if (auto st = runHidden(L"netsh.exe", {"interface", "ipv4", "set", "dnsservers",
                                               "name=" + std::to_string(index_), "source=static",
                                               "address=" + first, "register=none", "validate=no"});
            !st)
            errs.push_back(st.error());
        std::vector<Addr> v4;
        for (const auto& a : dns)
            if (a.unmap().is4()) v4.push_back(a.unmap());
        // Puts the full IPv4 list back over the single address netsh has set, or over the loopback
        // address if the list is empty. It runs even if netsh failed, and both errors are reported
        // together.
        if (auto st = setDNS(4, v4); !st) errs.push_back(st.error());
        if (!errs.empty()) return std::unexpected(base::Error::join(errs));
        return {};
    }

    base::Result<std::unique_ptr<firewall::Installed>> block(const leakFilters& f) override {
        return firewall::install(leakPolicy(alias(), f), firewall::localIdentities({}));
    }

    base::Status flushDNS() override {
        using FlushFn = BOOL(WINAPI*)();
        // Looked up once, in the system folder only. The library is never unloaded, so the pointer
        // stays valid.
        static const auto flush = [] {
            HMODULE lib = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            return reinterpret_cast<FlushFn>(
                lib ? reinterpret_cast<void*>(GetProcAddress(lib, "DnsFlushResolverCache"))
                    : nullptr);
        }();
        if (!flush) return base::failSystem("DnsFlushResolverCache", ERROR_PROC_NOT_FOUND);
        if (!flush()) return base::failSystem("DnsFlushResolverCache", GetLastError());
        return {};
    }

    // Goes on whatever fails, so one error does not keep the rest in place. Unlike setAddresses
    // with an empty list, it removes link-local addresses too. setRoutes comes first and also
    // refreshes index_ for the lines after it.
    void clear(int family) override {
        (void)setRoutes(family, {});
        if (auto have = routing::addresses(index_, family))
            for (const auto& a : *have) (void)routing::deleteAddress(index_, a);
        (void)setDNS(family, {});
    }

    base::Result<std::unique_ptr<routing::Watch>> watch(std::function<void()> f) override {
        return routing::watchDefault(std::move(f));
    }

    base::Result<IpInterface> interfaceOf(uint32_t index, int family) override {
        auto r = readRow(NET_LUID{}, index, family);
        if (!r) return std::unexpected(r.error());
        return fromRow(*r);
    }

    base::Status setInterfaceOf(uint32_t index, int family, const IpInterface& s) override {
        // Reads the row afresh and leaves rows_ alone, which belongs to the attached adapter.
        // Fields outside IpInterface are written back as just read.
        auto r = readRow(NET_LUID{}, index, family);
        if (!r) return std::unexpected(r.error());
        toRow(s, *r);
        DWORD rc = SetIpInterfaceEntry(&*r);
        if (rc != NO_ERROR) return base::failSystem("set interface settings", rc);
        return {};
    }

  private:
    NET_LUID luid_{};
    uint32_t index_ = 0;
    MIB_IPINTERFACE_ROW rows_[2]{};
};

}  // namespace

std::unique_ptr<TunSystem> ipHelperSystem() {
    return std::make_unique<IpHelperSystem>();
}

// If Wintun cannot be loaded, its error is returned before the system object is made.
base::Result<std::unique_ptr<Tun>> NewTun(const Config& c) {
    auto api = loadWintun();
    if (!api) return std::unexpected(api.error());
    return newWindowsTun(c, **api, ipHelperSystem());
}

}  // namespace ovrin::tun
