/*
 * Turns the inbound's JSON settings into a validated Config and keeps track of which network
 * interface outbound sockets should use. Building asks the system only through BuildEnv, and does
 * so only when a TUN name has to be picked. The tracker works apart from that: Update scans the
 * routes and stores a choice, and Get hands out the latest one. The current tracker and the log
 * function are process-wide and share one mutex.
 */
#include "tun/config.hpp"

#include <algorithm>
#include <atomic>

#include "base/encoding.hpp"
#include "routing/routing.hpp"
#include "tun/leak.hpp"

namespace ovrin::tun {

BuildEnv systemBuildEnv() {
    return {
        .interfaceNames = []() -> base::Result<std::vector<std::string>> {
            auto all = routing::interfaces();
            if (!all) return std::unexpected(all.error());
            std::vector<std::string> names;
            for (const auto& r : *all) names.push_back(r.name);
            return names;
        },
        .random = [](uint32_t lo, uint32_t hi) -> base::Result<uint32_t> {
            // Rejection sampling keeps the draw uniform.
            uint32_t span = hi - lo + 1, limit = UINT32_MAX - UINT32_MAX % span;
            // For 10 to 1024 the span is 1015 and limit is 4294966410, the largest multiple of
            // 1015 that fits. Draws at or above it are thrown away, as they would favour the low
            // remainders.
            for (;;) {
                uint32_t v;
                base::randomFill({reinterpret_cast<uint8_t*>(&v), sizeof v});
                if (v < limit) return lo + v % span;
            }
        },
    };
}

base::Result<Config> buildConfig(const base::json::Value& settings, const BuildEnv& env) {
    Config c;
    base::json::Reader r(settings);
    int64_t mtu = 0, level = 0;
    r.get("name", c.Name).get("mtu", mtu).get("userLevel", level).get("desc", c.Desc);
    r.get("autoSystemDnsToGateway", c.AutoSystemDnsToGateway);
    r.get("gateway", c.Gateway).get("dns", c.DNS);
    r.get("autoSystemRoutingTable", c.AutoSystemRoutingTable);
    std::vector<std::string> leaks;
    r.get("autoSystemWfpBlockLeak", leaks);
    // The reader is checked once, after the last get, so nothing read above may be relied on
    // before this point.
    if (!r.ok()) return std::unexpected(r.status().error());
    // Both numbers are read as 64-bit so that -1 or 4294967296 is refused here instead of wrapping
    // in the casts below.
    if (mtu < 0 || mtu > UINT32_MAX || level < 0 || level > UINT32_MAX)
        return std::unexpected(base::json::decodeError("number out of range"));
    c.MTU = static_cast<uint32_t>(mtu);
    c.UserLevel = static_cast<uint32_t>(level);

    auto expanded = ExpandWfpBlockLeak(leaks);
    if (!expanded) return std::unexpected(expanded.error());
    c.AutoSystemWfpBlockLeak = std::move(*expanded);
    if (!c.AutoSystemWfpBlockLeak.empty() && c.AutoSystemRoutingTable.empty())
        return base::fail("autoSystemWfpBlockLeak needs autoSystemRoutingTable to be set");
    // This looks at the expanded list, where "dns" has already become "53", "853" and
    // "windnsclient". An entry such as "tcp/443" does not count, while "tcp/1-100" does because it
    // covers port 53.
    bool dns = std::any_of(c.AutoSystemWfpBlockLeak.begin(), c.AutoSystemWfpBlockLeak.end(),
                           [](const std::string& s) {
                               auto l = parseLeak(s);
                               return l && l->dnsRelated();
                           });
    if (dns && c.DNS.empty())
        return base::fail(
            "autoSystemWfpBlockLeak \"all\", \"allexceptlan\", \"dns\", \"windnsclient\", or "
            "TCP or UDP port 53, needs dns to be set");

    // Any string wins, even an empty one, so an explicit "" keeps "auto" from being filled in. A
    // missing or non-string value gets the default only when routes are set.
    const base::json::Value* out = settings.find("autoOutboundsInterface");
    if (out && out->isString())
        c.AutoOutboundsInterface = out->str();
    else if (!c.AutoSystemRoutingTable.empty())
        c.AutoOutboundsInterface = "auto";

    if (c.Name.empty()) {
        auto names = env.interfaceNames();
        if (!names)
            return base::failWrap("fail to get system interface information", names.error());
        auto n = env.random(10, 1024);
        if (!n) return base::failWrap("fail to generate valid tun name", n.error());
        // Tries each of the 1015 names once, starting at the random number and wrapping: from 1024
        // the next candidate is (1024 + 1 - 10) % 1015 + 10 = 10.
        for (uint32_t i = 0; i < 1015 && c.Name.empty(); ++i) {
            std::string cand = "utun" + std::to_string((*n + i - 10) % 1015 + 10);
            if (std::find(names->begin(), names->end(), cand) == names->end()) c.Name = cand;
        }
        if (c.Name.empty())
            return base::fail("no available TUN interface name in range utun10-utun1024");
    }
    if (c.Desc.empty()) c.Desc = "Wintun";
    if (c.MTU == 0) c.MTU = 1500;
    return c;
}

std::optional<uint32_t> chooseInterface(const std::vector<Candidate>& rows) {
    const Candidate* wifi = nullptr;
    const Candidate* other = nullptr;
    for (const auto& r : rows) {
        // best is a reference to one of the two pointers, so assigning it updates wifi or other
        // directly. The two groups never compete on cost: Wi-Fi at 50 beats a wired interface at
        // 10.
        const Candidate*& best = r.wireless ? wifi : other;
        if (!best || r.cost < best->cost) best = &r;
    }
    if (wifi) return wifi->index;
    if (other) return other->index;
    return std::nullopt;
}

// Returns a copy, so the caller holds no lock afterwards. It is empty until an Update succeeds,
// and again after one fails.
std::optional<Chosen> InterfaceUpdater::Get() {
    std::lock_guard l(mu_);
    return iface_;
}

// mu_ is held throughout, including the system queries and the log calls. Get waits meanwhile, and
// a log function must not call back into the same tracker, because the mutex is not recursive.
void InterfaceUpdater::Update() {
    std::lock_guard l(mu_);
    std::optional<Chosen> found;
    if (!fixedName_.empty()) {
        auto row = routing::interfaceByName(fixedName_);
        if (!row) {
            log(Severity::Info, "[tun] failed to update interface: " + row.error().message());
            iface_.reset();
            return;
        }
        found = Chosen{row->index, row->name};
    } else {
        std::vector<Candidate> rows;
        std::vector<routing::IfRow> seen;
        for (int fam : {4, 6}) {
            auto routes = routing::routeTable(fam);
            // One unreadable family is skipped so that the other can still supply a route.
            if (!routes) continue;
            for (const auto& r : *routes) {
                // Only default routes count. The TUN's own is left out, or the core's sockets
                // would be sent back into the tunnel.
                if (r.dest.bits() != 0 || r.index == tunIndex_) continue;
                auto row = routing::interfaceRow(r.index);
                if (!row || !row->up) continue;
                rows.push_back({r.index, r.metric + row->metric, row->type == routing::kTypeWifi});
                seen.push_back(*row);
            }
        }
        if (auto idx = chooseInterface(rows)) {
            for (const auto& s : seen)
                if (s.index == *idx) found = Chosen{s.index, s.name};
        }
    }
    // Clearing the old choice makes Get report nothing rather than an interface that no longer
    // qualifies.
    if (!found) {
        log(Severity::Info, "[tun] failed to update interface > got == nil");
        iface_.reset();
        return;
    }
    // An unchanged result ends here, so repeated updates log only real changes.
    if (iface_ && *iface_ == *found) return;
    iface_ = found;
    log(Severity::Info,
        "[tun] update interface " + found->name + " " + std::to_string(found->index));
}

namespace {
std::mutex gMu;
std::shared_ptr<InterfaceUpdater> gTracker;
LogFn gLog;
}  // namespace

// The returned shared_ptr keeps its tracker alive even if setTracker replaces it meanwhile.
std::shared_ptr<InterfaceUpdater> tracker() {
    std::lock_guard l(gMu);
    return gTracker;
}

void setTracker(std::shared_ptr<InterfaceUpdater> t) {
    std::lock_guard l(gMu);
    gTracker = std::move(t);
}

void setLog(LogFn f) {
    std::lock_guard l(gMu);
    gLog = std::move(f);
}

// The function is copied under gMu but called after its release, so it may itself use setLog or
// tracker. Until one is set, messages are dropped.
void log(Severity s, const std::string& text) {
    LogFn f;
    {
        std::lock_guard l(gMu);
        f = gLog;
    }
    if (f) f(s, text);
}

}  // namespace ovrin::tun
