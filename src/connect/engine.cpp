/*
 * Turns a connect record into what the tunnel engines take: adapter settings, the server's bare
 * address, and either WireGuard's key=value text or a JSON document. Both Adapter methods go
 * through adapterFor, so routes and leak blocking follow one rule for both protocols. TovoConfig
 * takes such an adapter as input, so the caller builds it first, while UAPI needs only the record
 * and the private key. Nothing is kept between calls.
 */
#include <array>

#include "base/encoding.hpp"
#include "connect/config.hpp"
#include "connect/engine_rules.hpp"

namespace ovrin::connect {
namespace {

using base::json::Writer;

// Each family is covered by two halves, for IPv4 0.x to 127.x and 128.x to 255.x. A /1 is more
// specific than a /0 default route, so these win by longest prefix while the default route stays
// in place.
constexpr std::array<std::string_view, 4> kFullCover{"0.0.0.0/1", "128.0.0.0/1", "::/1",
                                                     "8000::/1"};
constexpr std::string_view kAdapterIPv6 = "fd00:4a1b::2/128";
constexpr std::string_view kStealthIPv4 = "10.255.83.1/30";
constexpr int64_t kStealthMTU = 1500;

connect::Adapter adapterFor(std::string_view name, int64_t mtu, std::vector<std::string> addresses,
                            const std::vector<std::string>& dns, bool killSwitch) {
    connect::Adapter a;
    a.Name = std::string(name);
    a.MTU = mtu;
    a.Addresses = std::move(addresses);
    a.DNS = dns;
    a.Routes.assign(kFullCover.begin(), kFullCover.end());
    for (const auto& d : dns) a.Routes.push_back(d + "/32");
    if (killSwitch) {
        a.BlockLeak = {"allexceptlan"};
    } else {
        a.BlockLeak = {"dns", "misconfigtun"};
    }
    return a;
}

}  // namespace

connect::Adapter WireGuard::Adapter(std::string_view name, bool killSwitch) const {
    return adapterFor(name, MTU, {Address, std::string(kAdapterIPv6)}, DNS, killSwitch);
}

connect::Adapter Tovo::Adapter(std::string_view name, bool killSwitch) const {
    return adapterFor(name, kStealthMTU, {std::string(kStealthIPv4), std::string(kAdapterIPv6)},
                      DNS, killSwitch);
}

base::Addr WireGuard::Server() const {
    auto ep = base::AddrPort::parse(Endpoint);
    if (!ep) return {};
    return ep->addr().unmap();
}

base::Addr Tovo::Server() const {
    if (Outbound.Settings.Vnext.empty()) return {};
    auto a = base::Addr::parse(Outbound.Settings.Vnext[0].Address);
    if (!a) return {};
    return a->unmap();
}

base::Result<std::string> WireGuard::UAPI(std::span<const uint8_t> privateKey) const {
    // Must come first: the key and endpoint results below are dereferenced without a test of their
    // own, relying on the rules to refuse values that do not parse.
    if (auto st = detail::wireGuardRules(*this, privateKey); !st) return base::fail(st.error());
    auto peer = key32(PeerPublicKey);
    auto ep = base::AddrPort::parse(Endpoint);
    std::string out;
    out += "private_key=" + base::hexEncode(privateKey) + "\n";
    // Order carries meaning in this protocol: device settings come before public_key, which opens
    // the peer section that the endpoint, keepalive and allowed_ip lines then belong to.
    out += "replace_peers=true\n";
    out += "public_key=" + base::hexEncode(*peer) + "\n";
    out += "endpoint=" + ep->toString() + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(PersistentKeepalive) + "\n";
    out += "replace_allowed_ips=true\n";
    for (const auto& text : AllowedIPs) {
        auto p = base::Prefix::parse(text);
        if (!p) return base::fail(kConfigNotUsable);
        out += "allowed_ip=" + p->toString() + "\n";
    }
    return out;
}

base::Result<std::string> Tovo::TovoConfig(const connect::Adapter& a,
                                           std::string_view interface) const {
    const auto& vnext = Outbound.Settings.Vnext;
    // Validated records always have them; anything else has no document.
    if (vnext.empty() || vnext[0].Users.empty()) return base::fail(kConfigNotUsable);
    const auto& server = vnext[0];
    const auto& user = server.Users[0];
    const auto& stream = Outbound.Stream;

    // Members of every object in ascending order of their names.
    Writer w;
    w.beginObject();
    w.key("dns").beginObject();
    w.member("servers", DNS);
    w.endObject();

    w.key("inbounds").beginArray().beginObject();
    w.member("port", 0).member("protocol", "tun");
    w.key("settings").beginObject();
    w.member("autoOutboundsInterface", interface);
    w.member("autoSystemRoutingTable", a.Routes);
    w.member("autoSystemWfpBlockLeak", a.BlockLeak);
    w.member("desc", a.Name);
    w.member("dns", a.DNS);
    w.member("gateway", a.Addresses);
    w.member("mtu", a.MTU).member("name", a.Name);
    w.endObject();
    w.key("sniffing").beginObject().member("enabled", false).endObject();
    w.member("tag", "tun");
    w.endObject().endArray();

    w.key("log").beginObject().member("access", "none").member("loglevel", "warning").endObject();

    w.key("outbounds").beginArray();
    // The proxy must stay first: traffic that matches no routing rule goes to the first outbound,
    // and with the blackhole in that place it would be dropped.
    w.beginObject().member("protocol", "vless");
    w.key("settings").beginObject().key("vnext").beginArray().beginObject();
    w.member("address", server.Address).member("port", server.Port);
    w.key("users").beginArray().beginObject();
    w.member("encryption", "none").member("flow", user.Flow).member("id", user.ID);
    w.endObject().endArray();
    w.endObject().endArray().endObject();
    w.key("streamSettings").beginObject().member("network", stream.Network);
    const auto& re = stream.Reality;
    w.key("realitySettings").beginObject();
    w.member("fingerprint", re.Fingerprint).member("password", re.Password);
    w.member("serverName", re.ServerName).member("shortId", re.ShortID);
    w.member("spiderX", re.SpiderX);
    w.endObject();
    w.member("security", "reality");
    // Presence of the settings decides, not the Network text. The key comes last because
    // xhttpSettings sorts after security.
    if (stream.XHTTP) {
        w.key("xhttpSettings").beginObject();
        w.member("mode", stream.XHTTP->Mode).member("path", stream.XHTTP->Path);
        w.endObject();
    }
    w.endObject();
    w.member("tag", "proxy");
    w.endObject();
    w.beginObject().member("protocol", "blackhole").member("tag", "block").endObject();
    w.endArray();

    w.key("policy").beginObject().key("system").beginObject();
    w.member("statsOutboundDownlink", true).member("statsOutboundUplink", true);
    w.endObject().endObject();

    w.key("routing").beginObject().key("rules").beginArray();
    w.beginObject();
    w.key("ip").beginArray().string("::/0").string("224.0.0.0/3").endArray();
    w.member("outboundTag", "block").member("type", "field");
    w.endObject();
    // A separate rule because the conditions inside one rule must all hold: merged with the ip
    // list above, it would block only UDP on these ports to those addresses.
    w.beginObject().member("network", "udp").member("outboundTag", "block");
    w.member("port", "135,137-139,5353,5355").member("type", "field");
    w.endObject();
    w.endArray().endObject();

    // The empty object switches statistics on; the policy flags above count nothing without it.
    w.key("stats").beginObject().endObject();
    w.endObject();
    return w.take();
}

}  // namespace ovrin::connect
