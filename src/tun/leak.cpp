#include "tun/leak.hpp"

#include <algorithm>
#include <cctype>

#include "firewall/block.hpp"

namespace ovrin::tun {

using base::Prefix;
using firewall::Filter;
using firewall::Layer;
using firewall::PortRange;

namespace {

// Matched against the whole body, so none of these accepts a port; "tcp" and "udp" do and are
// parsed separately.
const char* kKeywords[] = {"all", "dns", "icmp", "allexceptlan", "misconfigtun", "windnsclient"};

// The five-digit cap keeps v at 99999 or less, so it cannot overflow before the range check.
// Signs, spaces and empty text are refused.
std::optional<uint16_t> number(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// Reads "53" as 53 to 53 and "1000-2000" as a range; "53-", "-53" and a descending range fail.
// Port 0 is refused because a leak with both bounds 0 means no port limit. The outputs are written
// only on success.
bool ports(std::string_view s, uint16_t& low, uint16_t& high) {
    auto dash = s.find('-');
    auto n = number(s.substr(0, dash));
    if (!n || *n < 1) return false;
    auto m = dash == std::string_view::npos ? n : number(s.substr(dash + 1));
    if (!m || *m < *n) return false;
    low = *n;
    high = *m;
    return true;
}

Prefix whole(int family) {
    return *Prefix::parse(family == 4 ? "0.0.0.0/0" : "::/0");
}

}  // namespace

// Builds the canonical form from the inside out: "tcp/53", a bare "53" when there is no protocol
// name, "tcp/1000-2000" for a range.
std::string leak::String() const {
    std::string s = name;
    if (low != 0 || high != 0) {
        if (!name.empty()) s += "/";
        s += std::to_string(low);
        if (high != low) s += "-" + std::to_string(high);
    }
    // An IPv6 prefix contains colons itself, so it needs brackets for parseLeak to find where it
    // ends.
    if (prefix) {
        if (prefix->addr().is4())
            s = prefix->toString() + ":" + s;
        else
            s = "[" + prefix->toString() + "]:" + s;
    }
    return s;
}

bool leak::appliesTo(int family) const {
    return !prefix || (prefix->addr().is4() ? 4 : 6) == family;
}

// A port range counts when it includes 53, so "tcp/50-60" does, as does "udp" without ports.
bool leak::dnsRelated() const {
    if (name == "windnsclient" || name == "all") return true;
    if (name.empty() || name == "udp" || name == "tcp")
        return (low == 0 && high == 0) || (low <= 53 && 53 <= high);
    return false;
}

std::string String(const leakFilters& l) {
    std::string s;
    for (const auto& e : l) {
        if (!s.empty()) s += ", ";
        s += e.String();
    }
    return s;
}

base::Result<leak> parseLeak(std::string_view entry) {
    std::string e(entry);
    std::transform(e.begin(), e.end(), e.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Errors quote the entry as the user wrote it, not the lowercased copy.
    auto bad = [&] {
        return base::fail("unknown autoSystemWfpBlockLeak value: " + std::string(entry));
    };
    leak l;
    std::string_view body = e;
    if (!body.empty() && body[0] == '[') {
        auto close = body.find("]:");
        if (close == std::string_view::npos) return bad();
        auto p = Prefix::parse(body.substr(1, close - 1));
        if (!p || !p->addr().is6() || p->addr().is4In6()) return bad();
        l.prefix = p->masked();
        body = body.substr(close + 2);
    } else if (auto colon = body.find(':'); colon != std::string_view::npos) {
        auto p = Prefix::parse(body.substr(0, colon));
        if (!p || !p->addr().is4()) return bad();
        l.prefix = p->masked();
        body = body.substr(colon + 1);
    }
    // Searched for only after the prefix is cut off, since the prefix has a slash of its own.
    auto slash = body.find('/');
    std::string_view head = body.substr(0, slash);
    if (head == "tcp" || head == "udp") {
        l.name = std::string(head);
        if (slash != std::string_view::npos) {
            if (!ports(body.substr(slash + 1), l.low, l.high)) return bad();
            // The full range is the same as no range, so "tcp/1-65535" becomes "tcp" and
            // duplicates collapse. A bare "1-65535" keeps its bounds, because with neither name
            // nor ports String would print nothing.
            if (l.low == 1 && l.high == 65535) l.low = l.high = 0;
        }
        return l;
    }
    for (const char* k : kKeywords) {
        if (body == k) {
            l.name = k;
            return l;
        }
    }
    if (!ports(body, l.low, l.high)) return bad();
    return l;
}

// One bad entry fails the whole list. Duplicates are found by canonical text, so {"dns", "53"}
// gives "53", "853", "windnsclient".
base::Result<std::vector<std::string>> ExpandWfpBlockLeak(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    auto add = [&](const leak& l) {
        std::string s = l.String();
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    for (const auto& e : entries) {
        auto l = parseLeak(e);
        if (!l) return std::unexpected(l.error());
        if (l->name != "dns") add(*l);
        // "dns" is replaced by these three, while "allexceptlan" stays and gains them. Their
        // blocks outrank the local network permit, so DNS to a resolver on the LAN is blocked too.
        // Each keeps the entry's prefix.
        if (l->name == "dns" || l->name == "allexceptlan") {
            add({l->prefix, "", 53, 53});
            add({l->prefix, "", 853, 853});
            add({l->prefix, "windnsclient"});
        }
    }
    return out;
}

leakFilters newLeakFilters(const std::vector<std::string>& canonical, bool v4Routed,
                           bool v6Active) {
    leakFilters out;
    for (const auto& s : canonical) {
        auto l = parseLeak(s);
        if (!l || l->name == "dns") continue;
        if (l->name == "misconfigtun") {
            if (l->prefix) {
                bool v4 = l->prefix->addr().is4();
                if ((v4 && v4Routed) || (!v4 && v6Active)) continue;
            } else if (v4Routed && v6Active) {
                continue;
            } else if (v4Routed) {
                l->prefix = whole(6);
            } else if (v6Active) {
                l->prefix = whole(4);
            }
        }
        // Compared after the narrowing, which can make two different entries equal.
        if (std::find(out.begin(), out.end(), *l) == out.end()) out.push_back(*l);
    }
    return out;
}

std::vector<Prefix> lanPart(const std::vector<Prefix>& p) {
    std::vector<Prefix> out;
    for (const auto& lan : firewall::lanPrefixes()) {
        for (const auto& q : p) {
            if (!lan.overlaps(q)) continue;
            Prefix r = lan.bits() >= q.bits() ? lan : q.masked();
            if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
        }
    }
    return out;
}

namespace {

// Adds a policy's filters, each named under the policy's display name.
struct Push {
    // Held by reference, so the policy must outlive this object.
    firewall::Policy& p;
    void operator()(Filter f) const {
        f.name = std::string(kLeakDisplay) + ": " + f.name;
        p.filters.push_back(std::move(f));
    }
};

// What always passes on a layer: the proxy core itself, loopback, address
// configuration (DHCP, IPv6 neighbour discovery, DHCPv6) and the TUN.
void permitEssentials(const Push& push, Layer l, const std::string& interface) {
    static const std::vector<uint16_t> ndTypes = {130, 131, 132, 133, 134, 135, 136, 137, 143};
    const int fam = firewall::layerFamily(l);
    const bool out = firewall::layerOutbound(l);
    push({.name = "permit Tovo",
          .layer = l,
          .weight = 6,
          .permit = true,
          .hard = out,
          .who = firewall::Who::Program});
    push({.name = "permit loopback", .layer = l, .weight = 5, .permit = true, .loopback = true});
    if (fam == 4) {
        push({.name = "permit DHCP",
              .layer = l,
              .weight = 5,
              .permit = true,
              .proto = {17},
              .local = {{68, 68}},
              .remote = {{67, 67}}});
    } else {
        // For ICMP the local range holds the message type and the remote range the code, so 0 to 0
        // here means code 0.
        Filter nd{.name = "permit IPv6 neighbor and multicast listener discovery",
                  .layer = l,
                  .weight = 5,
                  .permit = true,
                  .proto = {58},
                  .remote = {{0, 0}}};
        for (uint16_t t : ndTypes) nd.local.push_back({t, t});
        push(nd);
        Filter d6{.name = "permit DHCPv6",
                  .layer = l,
                  .weight = 5,
                  .permit = true,
                  .proto = {17},
                  .local = {{546, 546}},
                  .remote = {{547, 547}}};
        // Only requests go to this multicast group; replies come from the server's own address, so
        // the inbound filter cannot be tied to it.
        if (out) d6.nets = {*Prefix::parse("ff02::1:2/128")};
        push(d6);
    }
    push({.name = "permit through the TUN",
          .layer = l,
          .weight = 5,
          .permit = true,
          .interface = interface});
}

// A block for each leak mode of the layer's family; "allexceptlan" blocks
// last, under a permit of the local network it covers.
void blockLeaks(const Push& push, Layer l, const leakFilters& filters) {
    const int fam = firewall::layerFamily(l);
    std::vector<Prefix> except;
    for (const auto& e : filters) {
        if (!e.appliesTo(fam)) continue;
        if (e.name == "allexceptlan") {
            // Collected so that the layer gets a single permit and block pair after the loop,
            // however many such entries there are.
            except.push_back(e.prefix ? *e.prefix : whole(fam));
            continue;
        }
        Filter f{.name = "block " + e.String(), .layer = l, .weight = 4};
        // A bare port covers both TCP and UDP. "all" and "misconfigtun" leave the protocol open,
        // and "windnsclient" is skipped here because blockSystemResolver handles it.
        if (e.name.empty())
            f.proto = {6, 17};
        else if (e.name == "tcp")
            f.proto = {6};
        else if (e.name == "udp")
            f.proto = {17};
        else if (e.name == "icmp")
            f.proto = {static_cast<uint8_t>(fam == 4 ? 1 : 58)};
        else if (e.name != "all" && e.name != "misconfigtun")
            continue;
        if (e.low != 0 || e.high != 0) f.remote = {{e.low, e.high}};
        f.nets = {e.prefix ? *e.prefix : whole(fam)};
        push(f);
    }
    if (except.empty()) return;
    auto lan = lanPart(except);
    // A filter without networks matches every address, so an empty intersection must not be pushed
    // as a permit.
    if (!lan.empty())
        push({.name = "permit the local network",
              .layer = l,
              .weight = 1,
              .permit = true,
              .nets = lan});
    push({.name = "block allexceptlan", .layer = l, .weight = 0, .nets = except});
}

// "windnsclient": the system resolver blocked on the connect layers, its
// local discovery (mDNS, LLMNR) still let through.
void blockSystemResolver(const Push& push, const leakFilters& filters) {
    for (Layer l : {Layer::Connect4, Layer::Connect6}) {
        const int fam = firewall::layerFamily(l);
        std::vector<Prefix> prefixes;
        for (const auto& e : filters)
            if (e.name == "windnsclient" && e.appliesTo(fam))
                prefixes.push_back(e.prefix ? *e.prefix : whole(fam));
        if (prefixes.empty()) continue;
        // Weight 3 puts this above the resolver block but below the blocks at 4, so an "all" entry
        // still stops mDNS and LLMNR.
        push({.name = "permit the DNS Client service's mDNS and LLMNR",
              .layer = l,
              .weight = 3,
              .permit = true,
              .who = firewall::Who::SystemResolver,
              .remote = {{5353, 5353}, {5355, 5355}},
              .nets = lanPart({whole(fam)})});
        push({.name = "block the DNS Client service",
              .layer = l,
              .weight = 2,
              .who = firewall::Who::SystemResolver,
              .nets = prefixes});
    }
}

}  // namespace

firewall::Policy leakPolicy(const std::string& interface, const leakFilters& filters) {
    std::string table = "tovo_tun_";
    // Characters other than letters and digits become underscores: "tun-0" gives "tovo_tun_tun_0".
    for (char c : interface) table += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    firewall::Policy p{.name = table, .description = kLeakDisplay};
    const Push push{p};
    for (Layer l : firewall::kLayers) {
        permitEssentials(push, l, interface);
        blockLeaks(push, l, filters);
    }
    blockSystemResolver(push, filters);
    return p;
}

}  // namespace ovrin::tun
