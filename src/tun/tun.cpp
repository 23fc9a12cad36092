#include "tun/tun.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ovrin::tun {

const base::Error kClosed = base::Error::sentinel("file already closed");

std::string linuxName(std::string_view name) {
    std::string s;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        s += ok ? c : '-';
        // Linux allows 15 bytes for an interface name, besides the terminator.
        if (s.size() == 15) break;
    }
    // Linux refuses these three as names; "." becomes "tovo.".
    if (s.empty() || s == "." || s == "..") s = "tovo" + s;
    return s;
}

namespace {
std::mutex gSkipMu;
std::shared_ptr<const std::vector<base::Addr>> gSkip;
}  // namespace

void SkipDNSServers(const std::vector<base::Addr>& servers) {
    auto list = std::make_shared<std::vector<base::Addr>>();
    for (const auto& a : servers) list->push_back(a.unmap().withoutZone());
    std::lock_guard l(gSkipMu);
    gSkip = std::move(list);
}

bool IsSkippedDNSServer(std::string_view destination) {
    auto ap = base::AddrPort::parse(destination);
    if (!ap) return false;
    std::shared_ptr<const std::vector<base::Addr>> list;
    {
        // The lock covers only the pointer's copy. A published list is not changed again, so the
        // search can run without it.
        std::lock_guard l(gSkipMu);
        list = gSkip;
    }
    if (!list) return false;
    auto a = ap->addr().unmap().withoutZone();
    return std::find(list->begin(), list->end(), a) != list->end();
}

base::Status controlSocket(std::string_view network, std::string_view destination,
                           intptr_t handle) {
    static const char* kNetworks[] = {"ip4", "tcp4", "udp4", "ip6", "tcp6", "udp6"};
    if (std::find(std::begin(kNetworks), std::end(kNetworks), network) == std::end(kNetworks))
        return base::fail("unknown network " + std::string(network));
    auto t = tracker();
    std::optional<Chosen> iface = t ? t->Get() : std::nullopt;
    if (!iface) {
        log(Severity::Info, "[tun] falied to set interface > iface == nil");
        return base::fail("iface not found");
    }
    std::string lower(destination);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto ap = base::AddrPort::parse(destination);
    if ((ap && ap->addr().unmap().isLoopback()) || lower.rfind("localhost:", 0) == 0) return {};
    return detail::bindToInterface(network, *iface, handle);
}

}  // namespace ovrin::tun
