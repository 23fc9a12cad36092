#include "firewall/wfp.hpp"

namespace ovrin::firewall {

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
        const bool v4 = layerFamily(f.layer) == 4;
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
                // The executable, and only while it runs as LocalSystem: a
                // copy started by a user is not the service.
                add("FWPM_CONDITION_ALE_APP_ID", "FWP_MATCH_EQUAL", "service");
                add("FWPM_CONDITION_ALE_USER_ID", "FWP_MATCH_EQUAL", "O:SYD:(A;;CCRC;;;SY)");
                break;
            case Who::Desktop:
                add("FWPM_CONDITION_ALE_APP_ID", "FWP_MATCH_EQUAL", "desktop");
                break;
            case Who::SystemResolver:
                continue;
        }
        if (f.loopback) add("FWPM_CONDITION_FLAGS", "FWP_MATCH_FLAGS_ALL_SET", "loopback");
        if (!f.interface.empty())
            add("FWPM_CONDITION_IP_LOCAL_INTERFACE", "FWP_MATCH_EQUAL", f.interface);
        for (uint8_t proto : f.proto)
            add("FWPM_CONDITION_IP_PROTOCOL", "FWP_MATCH_EQUAL", std::to_string(proto));
        auto ports = [&](const char* field, const std::vector<PortRange>& rs) {
            for (const auto& r : rs) {
                if (r.low == r.high)
                    add(field, "FWP_MATCH_EQUAL", std::to_string(r.low));
                else
                    add(field, "FWP_MATCH_RANGE",
                        std::to_string(r.low) + "-" + std::to_string(r.high));
            }
        };
        ports("FWPM_CONDITION_IP_LOCAL_PORT", f.local);
        ports("FWPM_CONDITION_IP_REMOTE_PORT", f.remote);
        bool any = false;
        for (const auto& n : f.nets) {
            if ((n.addr().is4() && !n.addr().is4In6()) != v4) continue;
            any = true;
            add("FWPM_CONDITION_IP_REMOTE_ADDRESS", "FWP_MATCH_EQUAL", n.masked().toString());
        }
        if (!f.nets.empty() && !any) continue;
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace ovrin::firewall
