/*
 * Turns a portable policy into WFP filters held as text, without calling Windows. wfpFilters walks
 * the policy once, copies each filter's name, weight and action, and appends conditions in a fixed
 * order: party, loopback, interface, protocol, ports, remote addresses. Layer and field strings
 * must match the wfpid tables exactly, because wfpid::find looks a GUID up by name.
 */
#include "firewall/wfp.hpp"

#include <algorithm>

namespace ovrin::firewall {

// A security descriptor in SDDL form, not a bare SID: its single allow entry names the service
// SID, so the user condition matches only tokens that carry that SID.
const char* const kDnsClientUser =
    "O:SYG:SYD:(A;;CCRC;;;S-1-5-80-859482183-879914841-863379149-1145462774-2388618682)";

const char* wfpLayer(Layer l) {
    switch (l) {
        case Layer::Connect4:
            return "FWPM_LAYER_ALE_AUTH_CONNECT_V4";
        case Layer::Accept4:
            return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4";
        case Layer::Connect6:
            return "FWPM_LAYER_ALE_AUTH_CONNECT_V6";
        case Layer::Accept6:
            return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6";
    }
    return "";
}

std::vector<WfpFilter> wfpFilters(const Policy& p) {
    std::vector<WfpFilter> out;
    for (const auto& f : p.filters) {
        // The layer fixes the address family, which decides below which of the filter's ranges can
        // apply.
        const bool v4 = layerFamily(f.layer) == 4;
        // clearActionRight needs both permit and hard, so a block marked hard leaves it false.
        WfpFilter w{.name = f.name,
                    .layer = wfpLayer(f.layer),
                    .weight = f.weight,
                    .permit = f.permit,
                    .clearActionRight = f.permit && f.hard};
        auto add = [&](const char* field, const char* match, std::string value) {
            w.conditions.push_back({field, match, std::move(value)});
        };
        switch (f.who) {
            case Who::Any:
                break;
            case Who::Service:
                // The executable, and only in the process that carries the
                // service's own SID: a copy started by anyone else is not the
                // service. The installer puts in the SID of its token.
                add("FWPM_CONDITION_ALE_APP_ID", "FWP_MATCH_EQUAL", "service");
                add("FWPM_CONDITION_ALE_USER_ID", "FWP_MATCH_EQUAL", "service");
                break;
            case Who::Program:
                add("FWPM_CONDITION_ALE_APP_ID", "FWP_MATCH_EQUAL", "service");
                break;
            case Who::Desktop:
                add("FWPM_CONDITION_ALE_APP_ID", "FWP_MATCH_EQUAL", "desktop");
                break;
            case Who::SystemResolver:
                add("FWPM_CONDITION_ALE_USER_ID", "FWP_MATCH_EQUAL", kDnsClientUser);
                break;
        }
        if (f.loopback) add("FWPM_CONDITION_FLAGS", "FWP_MATCH_FLAGS_ALL_SET", "loopback");
        if (!f.interface.empty()) {
            // Both the local address's interface and the one the packet
            // crosses: a packet from the adapter's address sent out of
            // another interface (weak host) is not through it.
            add("FWPM_CONDITION_IP_LOCAL_INTERFACE", "FWP_MATCH_EQUAL", f.interface);
            add(layerOutbound(f.layer) ? "FWPM_CONDITION_IP_NEXTHOP_INTERFACE"
                                       : "FWPM_CONDITION_IP_ARRIVAL_INTERFACE",
                "FWP_MATCH_EQUAL", f.interface);
        }
        // The engine ORs conditions on the same field and ANDs different fields: protocols 6 and
        // 17 with ports 53 and 853 match either protocol on either port.
        for (uint8_t proto : f.proto)
            add("FWPM_CONDITION_IP_PROTOCOL", "FWP_MATCH_EQUAL", std::to_string(proto));
        auto ports = [&](const char* field, const std::vector<PortRange>& rs) {
            for (const auto& r : rs) {
                // A range of 443 to 443 becomes an equal match on "443"; 1000 to 2000 becomes a
                // range match on "1000-2000".
                if (r.low == r.high)
                    add(field, "FWP_MATCH_EQUAL", std::to_string(r.low));
                else
                    add(field, "FWP_MATCH_RANGE",
                        std::to_string(r.low) + "-" + std::to_string(r.high));
            }
        };
        ports("FWPM_CONDITION_IP_LOCAL_PORT", f.local);
        ports("FWPM_CONDITION_IP_REMOTE_PORT", f.remote);
        std::vector<base::Prefix> nets;
        // An IPv4-mapped IPv6 prefix counts as IPv6 here. Masking clears the host bits, so equal
        // ranges give equal text.
        for (const auto& n : f.nets)
            if ((n.addr().is4() && !n.addr().is4In6()) == v4) nets.push_back(n.masked());
        // No ranges in the policy means any address. If ranges were given but none fits this
        // family, the filter must go: kept without an address condition, it would match every
        // address.
        if (!f.nets.empty() && nets.empty()) continue;
        // A whole family is no condition at all.
        if (std::none_of(nets.begin(), nets.end(),
                         [](const base::Prefix& n) { return n.bits() == 0; }))
            for (const auto& n : nets)
                add("FWPM_CONDITION_IP_REMOTE_ADDRESS", "FWP_MATCH_EQUAL", n.toString());
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace ovrin::firewall
