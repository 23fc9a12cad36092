#include "connect/routes.hpp"

#include <algorithm>

namespace ovrin::connect {
namespace {

using base::Prefix;
using base::json::Reader;
using base::json::Writer;

// The shortest prefix the list may hold; merging never goes past it.
constexpr int kMinBits = 8;

// x and y are the two halves of one parent, x the lower one.
bool siblings(const Prefix& x, const Prefix& y) {
    if (x.bits() != y.bits() || x.bits() < kMinBits + 1) return false;
    if (x.addr().is4() != y.addr().is4()) return false;
    Prefix parent = Prefix(x.addr(), x.bits() - 1).masked();
    return parent.addr() == x.addr() && parent.contains(y.addr());
}

}  // namespace

bool DirectRoutes::Valid() const {
    return CountryCode == kDirectCountry && Version > 0 && IPv4.size() <= kMaxDirectIPv4 &&
           IPv6.size() <= kMaxDirectIPv6;
}

bool Valid(const std::optional<DirectRoutes>& r) {
    return r && r->Valid();
}

std::vector<Prefix> DirectRoutes::Prefixes() const {
    std::vector<Prefix> all;
    all.reserve(IPv4.size() + IPv6.size());
    for (const auto* list : {&IPv4, &IPv6}) {
        for (const auto& text : *list) {
            auto p = Prefix::parse(text);
            if (!p || p->bits() < kMinBits) continue;
            all.push_back(p->masked());
        }
    }
    // Addr orders IPv4 before IPv6, then by address; Prefix then by length.
    std::sort(all.begin(), all.end());

    std::vector<Prefix> out;
    out.reserve(all.size());
    for (const auto& p : all) {
        // Sorted by address with the shortest first, so an overlap means p lies
        // inside the last prefix kept.
        if (!out.empty() && p.overlaps(out.back())) continue;
        out.push_back(p);
        while (out.size() >= 2 && siblings(out[out.size() - 2], out.back())) {
            Prefix parent = Prefix(out[out.size() - 2].addr(), out.back().bits() - 1);
            out.pop_back();
            out.back() = parent;
        }
    }
    return out;
}

void encode(Writer& w, const DirectRoutes& r) {
    w.beginObject().member("version", r.Version).member("countryCode", r.CountryCode);
    w.member("builtAt", base::formatRFC3339(r.BuiltAt));
    w.member("ipv4", r.IPv4);
    w.member("ipv6", r.IPv6);
    w.endObject();
}

base::Result<DirectRoutes> decodeDirectRoutes(const base::json::Value& v) {
    DirectRoutes d;
    Reader r(v);
    r.get("version", d.Version).get("countryCode", d.CountryCode).get("builtAt", d.BuiltAt);
    r.get("ipv4", d.IPv4).get("ipv6", d.IPv6);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return d;
}

}  // namespace ovrin::connect
