// The proxy core's configuration document, read strictly: only the sections,
// members and values the service writes are understood, and anything else
// refuses the whole document with an error naming where it was found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netip.hpp"
#include "proxy/outbound.hpp"
#include "tun/config.hpp"

namespace ovrin::proxy {


// A "field" rule; every condition given must hold, the first matching rule
// wins.
struct Rule {
    std::vector<base::Prefix> ip;                      // destination in any of them
    std::optional<Network> network;                    // only this network
    std::vector<std::pair<uint16_t, uint16_t>> ports;  // destination port in a range
    std::string outboundTag;
};

struct OutboundEntry {
    std::string tag;
    std::string protocol;
    base::json::Value object;  // the whole outbound object, for its factory
};

struct Document {
    LogLevel level = LogLevel::Warning;
    bool accessLog = false;
    std::vector<base::Addr> dnsServers;
    std::string inboundTag;
    tun::Config tun;
    std::vector<OutboundEntry> outbounds;  // the first is the default
    std::vector<Rule> rules;
    bool statsInboundUplink = false, statsInboundDownlink = false;
    bool statsOutboundUplink = false, statsOutboundDownlink = false;
    bool stats = false;  // counters kept at all
};

// Parses and checks the document; the inbound's "settings" go through the TUN
// configuration builder. Every rule must name an outbound of the document.
base::Result<Document> parseDocument(std::string_view text,
                                     const tun::BuildEnv& env = tun::systemBuildEnv());

// The outbound a destination goes to, as an index into doc.outbounds: the
// first matching rule's, else the first outbound. A domain matches no "ip".
size_t routeIndex(const Document& doc, const Destination& d);

// "135,137-139,5353" → ranges; false on anything else.
bool parsePorts(std::string_view text, std::vector<std::pair<uint16_t, uint16_t>>& out);

}  // namespace ovrin::proxy
