// The WFP filter list of each policy, against the nftables rendering of the
// same policy: the same filters, in the same order of judgement, per layer.
#include "firewall/wfp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "firewall/block.hpp"

using namespace ovrin::firewall;

namespace {

// Every party known, so nftables leaves out only what it cannot express.
const Identities kAll{.serviceMark = kServiceMark, .desktopGroup = 1001, .resolverUser = 102};

// The comments of each chain of the nftables script, in order.
std::map<std::string, std::vector<std::string>> nftChains(const Policy& p) {
    // Reads the script line by line: a chain line sets the current key, and the comments that
    // follow are filed under it until the next chain line.
    std::map<std::string, std::vector<std::string>> m;
    std::istringstream in(renderNft(p, kAll));
    std::string chain;
    for (std::string line; std::getline(in, line);) {
        // The searched text is 7 characters long, so the name starts at at + 7 and runs to the
        // next space.
        if (auto at = line.find("\tchain "); at != std::string::npos)
            chain = line.substr(at + 7, line.find(' ', at + 7) - at - 7);
        auto c = line.find("comment \"");
        // A line that opens with one tab and the word comment is skipped, so it adds no filter
        // name to a chain.
        if (c == std::string::npos || line.starts_with("\tcomment")) continue;
        // The opening text with its quote is 9 characters. For comment "DNS" at position 0 the
        // last quote is at 12, and 12 - 0 - 9 leaves the 3 characters of the name.
        m[chain].push_back(line.substr(c + 9, line.rfind('"') - c - 9));
    }
    return m;
}

// The WFP filters of each layer in the order the engine judges them.
std::map<std::string, std::vector<std::string>> wfpLayers(const Policy& p) {
    auto fs = wfpFilters(p);
    // Heavier filters come first. The sort must be stable, since filters of equal weight have to
    // keep the policy's order for the comparison with the nftables rules.
    std::stable_sort(fs.begin(), fs.end(),
                     [](const WfpFilter& a, const WfpFilter& b) { return a.weight > b.weight; });
    std::map<std::string, std::vector<std::string>> m;
    // Grouping after the sort lets each layer's list inherit the judging order. A layer without
    // filters gets no key.
    for (Layer l : kLayers)
        for (const auto& f : fs)
            if (f.layer == wfpLayer(l)) m[layerName(l)].push_back(f.name);
    return m;
}

// One line per filter for comparison. Dropping 15 characters removes the FWPM_CONDITION_ prefix;
// the filter's name and the match kinds are not part of the text.
std::string text(const WfpFilter& f) {
    std::string s = f.layer + " w" + std::to_string(f.weight) + (f.permit ? " permit" : " block");
    if (f.clearActionRight) s += " hard";
    for (const auto& c : f.conditions) s += " " + c.field.substr(15) + "=" + c.value;
    return s;
}

}  // namespace

// Compares names layer by layer for both policies, so a filter that is dropped, added or reordered
// in only one of the renderings fails the test.
TEST(WfpFilters, SameFiltersAsTheNftablesRendering) {
    for (const Policy& p : {blockPolicy(), gatePolicy()}) {
        auto nft = nftChains(p);
        auto wfp = wfpLayers(p);
        // Shows that the script was really parsed. Indexing a map with a missing layer yields an
        // empty list, and two empty lists would compare equal.
        ASSERT_FALSE(nft[layerName(Layer::Accept6)].empty()) << p.name;
        for (Layer l : kLayers) EXPECT_EQ(wfp[layerName(l)], nft[layerName(l)]) << p.name;
    }
}

// Checks chosen filters of the block policy in full text: layer, weight, action and the order of
// conditions.
TEST(WfpFilters, LayersWeightsAndConditions) {
    auto fs = wfpFilters(blockPolicy());
    // An absent filter yields "missing", so a row can also demand that a layer does not have it,
    // as the accept row for "the app" does.
    auto get = [&](const std::string& layer, const std::string& name) {
        for (const auto& f : fs)
            if (f.layer == layer && f.name == name) return text(f);
        return std::string("missing");
    };
    struct Case {
        const char* layer;
        const char* name;
        const char* want;
    } cases[] = {
        {"FWPM_LAYER_ALE_AUTH_CONNECT_V4", "the service",
         "FWPM_LAYER_ALE_AUTH_CONNECT_V4 w15 permit hard ALE_APP_ID=service "
         "ALE_USER_ID=service"},
        {"FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6", "loopback",
         "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 w14 permit FLAGS=loopback"},
        {"FWPM_LAYER_ALE_AUTH_CONNECT_V6", "DNS",
         "FWPM_LAYER_ALE_AUTH_CONNECT_V6 w13 block IP_PROTOCOL=6 IP_PROTOCOL=17 "
         "IP_REMOTE_PORT=53 IP_REMOTE_PORT=853"},
        {"FWPM_LAYER_ALE_AUTH_CONNECT_V4", "the app",
         "FWPM_LAYER_ALE_AUTH_CONNECT_V4 w12 permit ALE_APP_ID=desktop IP_PROTOCOL=6 "
         "IP_REMOTE_PORT=443"},
        {"FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4", "the app", "missing"},
        {"FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6", "the local network",
         "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 w11 permit IP_REMOTE_ADDRESS=fc00::/7 "
         "IP_REMOTE_ADDRESS=fe80::/10 IP_REMOTE_ADDRESS=ff00::/8"},
        {"FWPM_LAYER_ALE_AUTH_CONNECT_V4", "everything else",
         "FWPM_LAYER_ALE_AUTH_CONNECT_V4 w0 block"},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.layer, c.name), c.want) << c.name;
}

// Covers what the built-in policy rows above do not: the resolver and program parties, interfaces
// in both directions, and address ranges that vanish or cover a whole family.
TEST(WfpFilters, PartiesInterfacesAndWholeFamilies) {
    auto pfx = [](const char* s) { return *ovrin::base::Prefix::parse(s); };
    Policy p{
        .name = "t",
        .filters = {{.name = "resolver", .who = Who::SystemResolver},
                    {.name = "own program", .layer = Layer::Accept4, .who = Who::Program},
                    {.name = "v6 range on v4", .layer = Layer::Accept4, .nets = {pfx("fd00::/8")}},
                    {.name = "tun out", .layer = Layer::Connect6, .interface = "OVRIN VPN"},
                    {.name = "tun in", .layer = Layer::Accept6, .interface = "OVRIN VPN"},
                    {.name = "whole", .nets = {pfx("10.0.0.0/8"), pfx("0.0.0.0/0")}}}};
    std::vector<std::string> got;
    // The name is put in front because text() omits it, which makes a mismatch easy to place.
    for (const auto& f : wfpFilters(p)) got.push_back(f.name + ": " + text(f));
    // Comparing the whole list also checks count and order: six filters go in and five come out,
    // as the IPv6 range on an IPv4 layer is left out.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "resolver: FWPM_LAYER_ALE_AUTH_CONNECT_V4 w0 block ALE_USER_ID=" +
                           std::string(kDnsClientUser),
                       "own program: FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 w0 block "
                       "ALE_APP_ID=service",
                       "tun out: FWPM_LAYER_ALE_AUTH_CONNECT_V6 w0 block IP_LOCAL_INTERFACE=OVRIN "
                       "VPN IP_NEXTHOP_INTERFACE=OVRIN VPN",
                       "tun in: FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 w0 block "
                       "IP_LOCAL_INTERFACE=OVRIN VPN IP_ARRIVAL_INTERFACE=OVRIN VPN",
                       "whole: FWPM_LAYER_ALE_AUTH_CONNECT_V4 w0 block",
                   }));
}
