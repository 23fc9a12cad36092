#include "firewall/firewall.hpp"

#include <algorithm>
#include <cstdio>

namespace ovrin::firewall {

const char* layerName(Layer l) {
    switch (l) {
        case Layer::Connect4:
            return "connect4";
        case Layer::Accept4:
            return "accept4";
        case Layer::Connect6:
            return "connect6";
        case Layer::Accept6:
            return "accept6";
    }
    return "?";
}

namespace {

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

template <typename T, typename F>
std::string set(const std::vector<T>& items, F text) {
    if (items.size() == 1) return text(items[0]);
    std::string s = "{ ";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += text(items[i]);
    }
    return s + " }";
}

std::string range(const PortRange& r) {
    return r.low == r.high ? std::to_string(r.low)
                           : std::to_string(r.low) + "-" + std::to_string(r.high);
}

std::string quoted(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) continue;
        q += c;
    }
    return q + "\"";
}

// One filter as an nftables rule, or nothing when its conditions cannot hold
// on this machine. Connect layers judge packets leaving in the flow's original
// direction (remote = destination), accept layers packets arriving in it
// (remote = source).
std::optional<std::string> rule(const Filter& f, const Identities& ids) {
    const bool out = layerOutbound(f.layer);
    const bool v4 = layerFamily(f.layer) == 4;
    std::string r;
    auto add = [&](const std::string& s) {
        if (!r.empty()) r += ' ';
        r += s;
    };
    switch (f.who) {
        case Who::Any:
            break;
        case Who::Service:
        case Who::Program:
            // Only the service can mark its sockets: here the program is the service.
            if (ids.serviceMark == 0) return std::nullopt;
            add((out ? "meta mark " : "socket mark ") + hex(ids.serviceMark));
            break;
        case Who::Desktop:
            // A socket's group is only known on the way out.
            if (!ids.desktopGroup || !out) return std::nullopt;
            add("meta skgid " + std::to_string(*ids.desktopGroup));
            break;
        case Who::SystemResolver:
            if (!ids.resolverUser || !out) return std::nullopt;
            add("meta skuid " + std::to_string(*ids.resolverUser));
            break;
    }
    if (f.loopback) add(out ? "meta oiftype loopback" : "meta iiftype loopback");
    if (!f.interface.empty()) add((out ? "oifname " : "iifname ") + quoted(f.interface));
    bool icmp = !f.proto.empty() && std::all_of(f.proto.begin(), f.proto.end(),
                                                [&](uint8_t p) { return p == (v4 ? 1 : 58); });
    if (!f.proto.empty()) {
        add("meta l4proto " + set(f.proto, [](uint8_t p) { return std::to_string(p); }));
    } else if (!f.local.empty() || !f.remote.empty()) {
        add("meta l4proto { 6, 17 }");
    }
    if (icmp) {
        std::string kind = v4 ? "icmp" : "icmpv6";
        if (!f.local.empty()) add(kind + " type " + set(f.local, range));
        if (!f.remote.empty()) add(kind + " code " + set(f.remote, range));
    } else {
        if (!f.local.empty()) add((out ? "th sport " : "th dport ") + set(f.local, range));
        if (!f.remote.empty()) add((out ? "th dport " : "th sport ") + set(f.remote, range));
    }
    if (!f.nets.empty()) {
        std::vector<base::Prefix> nets;
        bool all = false;
        for (const auto& n : f.nets) {
            if ((n.addr().is4() && !n.addr().is4In6()) != v4) continue;
            if (n.bits() == 0) all = true;
            nets.push_back(n.masked());
        }
        if (nets.empty()) return std::nullopt;
        if (!all) {
            add(std::string(v4 ? "ip " : "ip6 ") + (out ? "daddr " : "saddr ") +
                set(nets, [](const base::Prefix& p) { return p.toString(); }));
        }
    }
    add(f.permit ? "accept" : "drop");
    add("comment " + quoted(f.name.substr(0, 120)));
    return r;
}

}  // namespace

std::string renderNft(const Policy& p, const Identities& ids) {
    std::string s = "table inet " + p.name + " {\n";
    if (!p.lasting) s += "\tflags owner\n";
    s += "\tcomment " + quoted(p.description) + "\n";
    // Packets in a flow's reply direction belong to a flow whose first packet
    // was judged already; every packet in the original direction is judged
    // afresh, so a new policy also stops flows that were open before it.
    s += "\tchain out {\n\t\ttype filter hook output priority filter - 5; policy accept;\n";
    s += "\t\tct direction reply accept\n";
    s += "\t\tmeta nfproto ipv4 goto connect4\n\t\tmeta nfproto ipv6 goto connect6\n\t}\n";
    s += "\tchain in {\n\t\ttype filter hook input priority filter - 5; policy accept;\n";
    s += "\t\tct direction reply accept\n";
    s += "\t\tmeta nfproto ipv4 goto accept4\n\t\tmeta nfproto ipv6 goto accept6\n\t}\n";
    for (Layer l : kLayers) {
        std::vector<const Filter*> fs;
        for (const auto& f : p.filters)
            if (f.layer == l) fs.push_back(&f);
        // Higher weight is judged first; equal weights keep their order.
        std::stable_sort(fs.begin(), fs.end(),
                         [](const Filter* a, const Filter* b) { return a->weight > b->weight; });
        s += std::string("\tchain ") + layerName(l) + " {\n";
        for (const Filter* f : fs) {
            if (auto r = rule(*f, ids)) s += "\t\t" + *r + "\n";
        }
        s += "\t}\n";
    }
    return s + "}\n";
}

}  // namespace ovrin::firewall
