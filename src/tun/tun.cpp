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
        if (s.size() == 15) break;
    }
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
        std::lock_guard l(gSkipMu);
        list = gSkip;
    }
    if (!list) return false;
    auto a = ap->addr().unmap().withoutZone();
    return std::find(list->begin(), list->end(), a) != list->end();
}

}  // namespace ovrin::tun
