// The WFP form of a policy (pure): one filter per portable filter, on the ALE
// connect and receive-accept layers, in the policy's order, each with its
// weight, action, the clear-action-right flag for a hard permit, and its
// conditions in the order the filter engine is given them. Values are kept as
// text so the list can be compared and shown; the installer turns them into
// FWP values.
#pragma once

#include <string>
#include <vector>

#include "firewall/firewall.hpp"

namespace ovrin::firewall {

struct WfpCondition {
    std::string field;  // FWPM_CONDITION_...
    std::string match;  // FWP_MATCH_...
    std::string value;  // "service", "desktop", "6", "443", "192.168.0.0/16", ...
    friend bool operator==(const WfpCondition&, const WfpCondition&) = default;
};

struct WfpFilter {
    std::string name;
    std::string layer;  // FWPM_LAYER_ALE_...
    uint8_t weight = 0;
    bool permit = false;
    bool clearActionRight = false;
    std::vector<WfpCondition> conditions;
};

// The WFP layer of a portable layer.
const char* wfpLayer(Layer l);

// The user condition of the system resolver: the DNS Client service's own SID.
extern const char* const kDnsClientUser;

// The filters of a policy. A filter that cannot hold on its layer (only address
// ranges of the other family) is left out. Values "service" and "desktop" stand
// for the parties' application ids, and the user "service" for the service's
// own SID; an interface is named by its alias.
std::vector<WfpFilter> wfpFilters(const Policy& p);

}  // namespace ovrin::firewall
