/*
 * Expands tables of blockRule into the filters of a Policy. Small builders supply the rules that
 * the block and the gate share, rulesPolicy() spreads a table over the layers, and the three
 * policy functions choose the table and adjust the result. Weights decide between overlapping
 * rules: renderNft judges the higher weight first and keeps table order among equals, so a change
 * of weight can change what gets through.
 */
#include "firewall/block.hpp"

namespace ovrin::firewall {

namespace {

// For literals known to parse: the result is dereferenced unchecked.
base::Prefix pfx(std::string_view s) {
    return *base::Prefix::parse(s);
}

// ICMPv6 message types, not ports. With protocol 58, renderNft writes a rule's local list as the
// type and its remote list as the code.
const std::vector<uint16_t> kNeighbourTypes = {130, 131, 132, 133, 134, 135, 136, 137, 143};

// Weight 15 puts it above the DNS drop at 13, so the service can still resolve names when other
// programs cannot.
blockRule serviceRule() {
    return {.name = "the service",
            .weight = 15,
            .permit = true,
            .hard = true,
            .out = true,
            .in = true,
            .who = program::service};
}
// Also above the DNS drop, so a resolver listening on loopback stays reachable.
blockRule loopbackRule() {
    return {.name = "loopback",
            .weight = 14,
            .permit = true,
            .out = true,
            .in = true,
            .loopback = true};
}
blockRule dhcpRule() {
    return {.name = "DHCP",
            .weight = 12,
            .permit = true,
            .in = true,
            .family = 4,
            .proto = {17},
            .local = {68},
            .remote = {67}};
}
blockRule dhcp6Rule() {
    return {.name = "DHCPv6",
            .weight = 12,
            .permit = true,
            .in = true,
            .family = 6,
            .proto = {17},
            .local = {546},
            .remote = {547}};
}
blockRule neighbourRule() {
    return {.name = "neighbour discovery",
            .weight = 12,
            .permit = true,
            .out = true,
            .in = true,
            .family = 6,
            .proto = {58},
            .local = kNeighbourTypes,
            .remote = {0}};
}
// Has no conditions, so it drops whatever no heavier rule matched. Without it packets would fall
// through to the chains' accept policy.
blockRule elseRule() {
    return {.name = "everything else", .weight = 0, .permit = false, .out = true, .in = true};
}

// Each port becomes a range of one: 53 gives {53, 53}.
std::vector<PortRange> ports(const std::vector<uint16_t>& ps) {
    std::vector<PortRange> r;
    for (uint16_t p : ps) r.push_back({p, p});
    return r;
}

}  // namespace

const std::vector<base::Prefix>& lanPrefixes() {
    static const std::vector<base::Prefix> lan = {
        pfx("10.0.0.0/8"),     pfx("172.16.0.0/12"), pfx("192.168.0.0/16"),
        pfx("169.254.0.0/16"), pfx("224.0.0.0/4"),   pfx("255.255.255.255/32"),
        pfx("fc00::/7"),       pfx("fe80::/10"),     pfx("ff00::/8")};
    return lan;
}

std::vector<blockRule> blockRules() {
    return {
        serviceRule(),
        loopbackRule(),
        {.name = "DNS",
         .weight = 13,
         .permit = false,
         .out = true,
         .in = true,
         .proto = {6, 17},
         .remote = {53, 853}},
        {.name = "the app",
         .weight = 12,
         .permit = true,
         .out = true,
         .who = program::desktop,
         .proto = {6},
         .remote = {443}},
        dhcpRule(),
        dhcp6Rule(),
        neighbourRule(),
        {.name = "the local network",
         .weight = 11,
         .permit = true,
         .out = true,
         .in = true,
         .nets = lanPrefixes()},
        elseRule(),
    };
}

// A rule yields at most one filter per layer. The service rule gives four, while neighbour
// discovery, being IPv6 in both directions, gives two.
Policy rulesPolicy(const std::string& table, const std::vector<blockRule>& rules) {
    Policy p{.name = table, .description = kBlockName};
    for (Layer l : kLayers) {
        const int fam = layerFamily(l);
        for (const auto& r : rules) {
            if (!(layerOutbound(l) ? r.out : r.in)) continue;
            if (r.family != 0 && r.family != fam) continue;
            Filter f{.name = r.name,
                     .layer = l,
                     .weight = r.weight,
                     .permit = r.permit,
                     .hard = r.hard,
                     .loopback = r.loopback,
                     .proto = r.proto,
                     .local = ports(r.local),
                     .remote = ports(r.remote)};
            f.who = r.who == program::service   ? Who::Service
                    : r.who == program::desktop ? Who::Desktop
                                                : Who::Any;
            // Splits the ranges by family: of the LAN prefixes, six go to the IPv4 layers and
            // three to the IPv6 ones. An empty list in a filter means any address, hence the skip
            // that follows.
            for (const auto& n : r.nets)
                if ((n.addr().is4() ? 4 : 6) == fam) f.nets.push_back(n);
            // Ranges only of the other family: no filter on this layer.
            if (!r.nets.empty() && f.nets.empty()) continue;
            p.filters.push_back(std::move(f));
        }
    }
    return p;
}

Policy blockPolicy() {
    return rulesPolicy("ovrin_block", blockRules());
}

Policy gatePolicy() {
    // Changes a copy, so the block's DHCP rule stays inbound only.
    blockRule dhcpOut = dhcpRule();
    dhcpOut.out = true;
    blockRule dhcp6Out = dhcp6Rule();
    dhcp6Out.out = true;
    Policy p = rulesPolicy("ovrin_gate", {serviceRule(), loopbackRule(), dhcpOut, dhcp6Out,
                                          neighbourRule(), elseRule()});
    p.description = "OVRIN VPN gate";
    return p;
}

Policy keptPolicy(const std::string& interface) {
    Policy p = rulesPolicy(kKeptName, blockRules());
    // Makes renderNft leave out the owner flag, so the table outlives the process that installed
    // it.
    p.lasting = true;
    // Above "DNS": the tunnel's resolver is reached through the adapter.
    for (Layer l : kLayers)
        p.filters.push_back({.name = "the tunnel",
                             .layer = l,
                             .weight = 14,
                             .permit = true,
                             .interface = interface});
    return p;
}

}  // namespace ovrin::firewall
