/*
 * Parses a configuration's strings into a Plan, applies that Plan to an adapter, and works out
 * which leak filters to install and which DNS servers are affected. planFor comes first, since
 * configureAdapter, leakPlan and strandedDNS all read its result. configureAdapter handles one
 * family after the other through AdapterSystem, and a retry starts again from IPv4. The filters
 * leakPlan settles on are the kind strandedDNS checks the servers against. Nothing is kept between
 * calls.
 */
#include "tun/setup.hpp"

#include <algorithm>
#include <optional>

namespace ovrin::tun {

using base::Addr;
using base::Prefix;

namespace {
int familyOf(const Addr& a) {
    return a.unmap().is4() ? 4 : 6;
}
}  // namespace

bool Plan::routed(int family) const {
    return std::any_of(routes.begin(), routes.end(),
                       [&](const Prefix& r) { return familyOf(r.addr()) == family; });
}

bool Plan::hasGateway(int family) const {
    return std::any_of(gateways.begin(), gateways.end(),
                       [&](const Prefix& g) { return familyOf(g.addr()) == family; });
}

std::vector<Prefix> Plan::gatewaysOf(int family) const {
    std::vector<Prefix> out;
    for (const auto& g : gateways)
        if (familyOf(g.addr()) == family) out.push_back(g);
    return out;
}

std::vector<Prefix> Plan::routesOf(int family) const {
    std::vector<Prefix> out;
    for (const auto& r : routes)
        if (familyOf(r.addr()) == family) out.push_back(r);
    return out;
}

std::vector<Addr> Plan::dnsOf(int family) const {
    std::vector<Addr> out;
    for (const auto& d : dns)
        if (familyOf(d) == family) out.push_back(d.unmap());
    return out;
}

// Stops at the first entry that does not parse. An MTU of 0 counts as unset and gives 1500.
base::Result<Plan> planFor(const Config& c) {
    Plan p;
    p.mtu = c.MTU ? c.MTU : 1500;
    for (const auto& g : c.Gateway) {
        auto v = Prefix::parse(g);
        if (!v) return base::fail("invalid gateway " + g);
        p.gateways.push_back(*v);
    }
    for (const auto& d : c.DNS) {
        auto v = Addr::parse(d);
        if (!v) return base::fail("invalid dns " + d);
        p.dns.push_back(*v);
    }
    for (const auto& r : c.AutoSystemRoutingTable) {
        auto v = Prefix::parse(r);
        if (!v) return base::fail("invalid route " + r);
        Prefix m = v->masked();
        if (std::find(p.routes.begin(), p.routes.end(), m) == p.routes.end()) p.routes.push_back(m);
    }
    return p;
}

// Works on a copy of the current settings, so those not named here, such as forwarding and
// weakHostSend, pass through unchanged. A gateway or a route is enough to set the MTU, but the
// metric is fixed only for a routed family.
IpInterface configured(IpInterface s, const Plan& p, int family) {
    s.routerDiscovery = false;
    s.dadTransmits = 0;
    s.managedAddressConfiguration = false;
    s.otherStatefulConfiguration = false;
    if (p.hasGateway(family) || p.routed(family)) s.mtu = p.mtu;
    if (p.routed(family)) {
        s.automaticMetric = false;
        s.metric = 0;
    }
    return s;
}

namespace {

// One family's pass. `platform` keeps the system's own error of a failing
// step; `retry` says whether that step may succeed later.
struct Failure {
    base::Error error;
    bool retry;
};

// Stops at the first failing step and returns nothing on success. Routes and addresses are left
// untouched for a family that has none in the plan, while the interface settings and DNS are
// written regardless, the latter perhaps with an empty list.
std::optional<Failure> configureFamily(AdapterSystem& sys, const Plan& p, int family) {
    auto failed = [](const char* what, const base::Error& e, bool retriable) {
        // A retry needs both a step that allows it and kNotFound from the system. Reading the
        // interface does not allow it, so its failure is final.
        return Failure{base::Error::wrap(what, e), retriable && e.osError() == kNotFound};
    };
    if (p.routed(family))
        if (auto st = sys.setRoutes(family, p.routesOf(family)); !st)
            return failed("unable to set routes", st.error(), true);
    if (p.hasGateway(family))
        if (auto st = sys.setAddresses(family, p.gatewaysOf(family)); !st)
            return failed("unable to set ips", st.error(), true);
    auto s = sys.getInterface(family);
    if (!s) return failed("unable to get the interface", s.error(), false);
    if (auto st = sys.setInterface(family, configured(*s, p, family)); !st)
        return failed("unable to set metric and MTU", st.error(), true);
    if (auto st = sys.setDNS(family, p.dnsOf(family)); !st)
        return failed("unable to set DNS", st.error(), true);
    return std::nullopt;
}

}  // namespace

// Makes one attempt plus up to kMaxRetries more, so 16 at most with a second between them. `last`
// is set on the only path into another round, so it holds a value whenever attempt is above 0.
base::Status configureAdapter(AdapterSystem& sys, const Plan& p, bool ipv6Off) {
    std::optional<base::Error> last;  // the system's own error of the last attempt
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            if (attempt > kMaxRetries) return std::unexpected(*last);
            log(Severity::Error, "Interface configuration failed, retrying attempt " +
                                     std::to_string(attempt) + "/" + std::to_string(kMaxRetries) +
                                     ": " + last->message());
            sys.sleep(std::chrono::seconds(1));
        }
        std::optional<Failure> failure;
        for (int family : {4, 6}) {
            auto f = configureFamily(sys, p, family);
            if (!f) continue;
            // Checked before the failure is recorded, so with IPv6 off even kNotFound causes no
            // retry.
            if (family == 6 && ipv6Off) {
                log(Severity::Error,
                    "[tun] ignored, as DisabledComponents turns IPv6 off: " + f->error.message());
                continue;
            }
            failure = std::move(f);
            break;
        }
        if (!failure) return {};
        if (!failure->retry) return std::unexpected(failure->error);
        // Unwraps the step's message, so the retry log and the error returned after the last
        // attempt carry the system's own error. A failure that is not retried keeps the wrapping.
        last = failure->error.cause() ? *failure->error.cause() : failure->error;
    }
}

std::vector<Addr> tunOnlyDNS(const std::vector<Addr>& dns, const std::vector<Addr>& others) {
    std::vector<Addr> out;
    for (const auto& d : dns) {
        Addr a = d.unmap();
        bool elsewhere = std::any_of(others.begin(), others.end(),
                                     [&](const Addr& o) { return o.unmap() == a; });
        if (!elsewhere) out.push_back(d);
    }
    return out;
}

base::Result<LeakPlan> leakPlan(const Config& c, const Plan& p, bool ipv6Off, uint32_t build) {
    auto expanded = ExpandWfpBlockLeak(c.AutoSystemWfpBlockLeak);
    if (!expanded) return std::unexpected(expanded.error());
    const bool v4 = p.routed(4), v6 = p.routed(6);
    LeakPlan out;
    out.filters = newLeakFilters(*expanded, v4, v6 && !ipv6Off);
    if (v4 || v6) {
        auto& f = out.filters;
        auto isClient = [](const leak& l) { return l.name == "windnsclient"; };
        // Build 20347 drops these entries and 20348 keeps them. This precedes the DNS check below,
        // so a dropped entry cannot by itself make dns mandatory.
        if (build <= kLastPort53OnlyBuild && std::any_of(f.begin(), f.end(), isClient)) {
            f.erase(std::remove_if(f.begin(), f.end(), isClient), f.end());
            log(Severity::Info,
                "[tun] windnsclient skipped: before Windows 11 and Server 2022, the DNS Client "
                "service only queries port 53");
        }
        bool dnsRelated =
            std::any_of(f.begin(), f.end(), [](const leak& l) { return l.dnsRelated(); });
        if (dnsRelated && p.dns.empty())
            return base::fail("keeping the system's DNS inside the TUN needs dns to be set");
    }
    // Built last, so the text lists only the filters that remain.
    out.text = String(out.filters);
    return out;
}

// A server is reported when it is not loopback, lies in no gateway subnet or route, and matches a
// blocking filter. The result is unmapped and in the plan's order.
std::vector<Addr> strandedDNS(const Plan& p, const leakFilters& filters) {
    std::vector<Addr> out;
    for (const auto& d : p.dns) {
        Addr a = d.unmap();
        if (a.isLoopback()) continue;
        bool inside = std::any_of(p.gateways.begin(), p.gateways.end(),
                                  [&](const Prefix& g) { return g.masked().contains(a); }) ||
                      std::any_of(p.routes.begin(), p.routes.end(),
                                  [&](const Prefix& r) { return r.contains(a); });
        if (inside) continue;
        int fam = familyOf(a);
        // A filter without a prefix matches every address of the families it applies to.
        bool blocked = std::any_of(filters.begin(), filters.end(), [&](const leak& l) {
            return l.appliesTo(fam) && (!l.prefix || l.prefix->contains(a)) &&
                   (l.dnsRelated() || l.name == "misconfigtun");
        });
        if (blocked) out.push_back(a);
    }
    return out;
}

}  // namespace ovrin::tun
