/*
 * Turns the backend's answer from JSON text into a ConnectResult and back, and accepts it whole or
 * rejects it. ParseConnect runs four stages in order: size limit, JSON parse, decoding, then
 * Validate. Decoders settle names and types only; ranges, formats and combinations are left to
 * Validate, which hands the engine records to wireGuardRules and tovoRules. The encode overloads
 * write the same member names the decoders read, so a member added to one side must be added to
 * the other and, if it has limits, to the rules.
 */
#include "connect/config.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/patterns.hpp"
#include "connect/engine_rules.hpp"

namespace ovrin::connect {
namespace {

using base::json::Reader;
using base::json::Value;
using base::json::Writer;
namespace patterns = base::patterns;

// Returning std::unexpected lets the same call serve functions that return a Status and functions
// that return a Result of some type.
std::unexpected<base::Error> unusable() {
    return std::unexpected(kConfigNotUsable);
}

// Checks one proxy record against the network its slot demands. The caller supplies that network,
// so a record whose own text says "raw" still fails in the tovoXhttp slot. The bool result carries
// no reason; Validate turns false into kConfigNotUsable.
bool tovoRules(const Tovo& t, std::string_view network) {
    if (!validDNS(t.DNS)) return false;
    const auto& vnext = t.Outbound.Settings.Vnext;
    // The first size test must come first: it stops vnext[0] from being read on an empty list. The
    // references below rely on exactly one server with one user.
    if (vnext.size() != 1 || vnext[0].Users.size() != 1) return false;
    const auto& server = vnext[0];
    const auto& user = server.Users[0];
    auto addr = base::Addr::parse(server.Address);
    // The unmapped form is checked too, so ::ffff:127.0.0.1 is no way round the rule.
    if (!addr || !addr->zone().empty() || addr->isLoopback() || addr->unmap().isLoopback())
        return false;
    // Port is a 64-bit integer, so a value such as 65536 arrives here unwrapped and is refused.
    if (server.Port < 1 || server.Port > 65535) return false;
    if (!patterns::uuid(user.ID)) return false;
    const auto& stream = t.Outbound.Stream;
    if (stream.Network != network || stream.Security != "reality") return false;
    // The two networks have opposite needs: raw allows an empty or vision flow and no XHTTP
    // settings, while xhttp needs an empty flow and the settings present.
    if (network == "raw") {
        if (!user.Flow.empty() && user.Flow != "xtls-rprx-vision") return false;
        if (stream.XHTTP) return false;
    } else {
        // This presence test has to precede the lines below, which dereference the optional.
        if (!user.Flow.empty() || !stream.XHTTP) return false;
        if (!patterns::path(stream.XHTTP->Path)) return false;
        const auto& mode = stream.XHTTP->Mode;
        if (mode != "auto" && mode != "packet-up" && mode != "stream-up" && mode != "stream-one")
            return false;
    }
    const auto& reality = stream.Reality;
    // Unpadded URL-safe base64, unlike the WireGuard key, which key32 reads as padded standard
    // base64. Here 32 bytes take 43 characters; there they take 44, the last being "=".
    auto key = base::base64Decode(reality.Password, base::Base64::UrlRaw);
    if (!key || key->size() != 32) return false;
    if (!patterns::hostName(reality.ServerName)) return false;
    if (!patterns::fingerprint(reality.Fingerprint)) return false;
    if (!patterns::shortId(reality.ShortID)) return false;
    // An empty SpiderX is accepted; a non-empty one must be a path.
    if (!reality.SpiderX.empty() && !patterns::path(reality.SpiderX)) return false;
    return true;
}

// Reader calls are chained without checking each one; a wrong type surfaces when status() is
// asked. The other decoders follow the same pattern, so status() must come after the last read.
base::Result<VlessUser> decodeUser(const Value& v) {
    VlessUser u;
    Reader r(v);
    r.get("id", u.ID).get("flow", u.Flow);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return u;
}

base::Result<VlessServer> decodeServer(const Value& v) {
    VlessServer s;
    Reader r(v);
    r.get("address", s.Address).get("port", s.Port).getList("users", s.Users, decodeUser);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return s;
}

base::Result<OutboundSettings> decodeSettings(const Value& v) {
    OutboundSettings s;
    Reader r(v);
    r.getList("vnext", s.Vnext, decodeServer);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return s;
}

base::Result<XHTTPSettings> decodeXHTTP(const Value& v) {
    XHTTPSettings x;
    Reader r(v);
    r.get("path", x.Path).get("mode", x.Mode);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return x;
}

base::Result<RealitySettings> decodeReality(const Value& v) {
    RealitySettings x;
    Reader r(v);
    r.get("serverName", x.ServerName).get("fingerprint", x.Fingerprint);
    r.get("password", x.Password).get("shortId", x.ShortID).get("spiderX", x.SpiderX);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return x;
}

base::Result<StreamSettings> decodeStream(const Value& v) {
    StreamSettings s;
    Reader r(v);
    r.get("network", s.Network).getWith("xhttpSettings", s.XHTTP, decodeXHTTP);
    r.get("security", s.Security).getWith("realitySettings", s.Reality, decodeReality);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return s;
}

}  // namespace

// The extern declaration in the header gives this const external linkage. Without it, a
// namespace-scope const would be private to this source file.
const base::Error kConfigNotUsable = base::Error::sentinel("config not usable");

namespace detail {

// Only the length of privateKey is tested, never its content. The rest of the checks concern the
// record itself.
base::Status wireGuardRules(const WireGuard& wg, std::span<const uint8_t> privateKey) {
    if (!key32(wg.PeerPublicKey) || privateKey.size() != 32) return unusable();
    auto ep = base::AddrPort::parse(wg.Endpoint);
    // An address with port 0 can parse, so the port needs its own test. IPv6 endpoints pass, but
    // not with a zone.
    if (!ep || ep->port() == 0 || !ep->addr().zone().empty()) return unusable();
    auto addr = base::Prefix::parse(wg.Address);
    if (!addr || !addr->addr().is4() || addr->bits() != 32) return unusable();
    if (wg.MTU < 576 || wg.MTU > 1500) return unusable();
    // Both ends are included; 0 is WireGuard's way of turning keepalive off.
    if (wg.PersistentKeepalive < 0 || wg.PersistentKeepalive > 600) return unusable();
    if (!validDNS(wg.DNS)) return unusable();
    if (wg.AllowedIPs.empty() || wg.AllowedIPs.size() > 16) return unusable();
    // Entries need only parse as prefixes, so IPv4 and IPv6 may be mixed and duplicates are
    // accepted.
    for (const auto& p : wg.AllowedIPs) {
        if (!base::Prefix::parse(p)) return unusable();
    }
    return {};
}

}  // namespace detail

base::Status validDNS(const std::vector<std::string>& dns) {
    if (dns.empty() || dns.size() > 4) return unusable();
    for (const auto& s : dns) {
        auto a = base::Addr::parse(s);
        if (!a || !a->is4()) return unusable();
    }
    return {};
}

base::Result<std::array<uint8_t, 32>> key32(std::string_view text) {
    auto b = base::base64Decode(text, base::Base64::Std);
    // The length must be settled before the copy, which fills the uninitialised array exactly and
    // would otherwise overrun it or leave part unset.
    if (!b || b->size() != 32) return unusable();
    std::array<uint8_t, 32> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

// Kind and Order are checked on their own and not compared with the records present, so a
// "stealth" result holding WireGuard passes, as does a step whose record is absent.
base::Status Validate(const ConnectResult& r) {
    if (!patterns::identifier(r.MachineID) || !patterns::identifier(r.LocationID))
        return unusable();
    if (r.Kind != "normal" && r.Kind != "stealth") return unusable();
    if (!patterns::country(r.CountryCode)) return unusable();
    // At most 16 cities and 3 steps. The string limits below count bytes, so a name in two-byte
    // UTF-8 letters reaches 64 after 32 letters.
    if (r.City.size() > 16 || r.Order.size() > 3) return unusable();
    for (const auto& [k, v] : r.City) {
        if (k.size() > 8 || v.size() > 64) return unusable();
    }
    if (!std::all_of(r.Order.begin(), r.Order.end(), knownStep)) return unusable();
    if (r.WireGuard) {
        // The result has no private key. An array of the right length meets the length test,
        // leaving the record's own fields to decide.
        static const std::array<uint8_t, 32> zeroKey{};
        if (auto st = detail::wireGuardRules(*r.WireGuard, zeroKey); !st) return st;
    } else if (!r.Tovo && !r.TovoXhttp) {
        return unusable();
    }
    // Not part of the chain above: proxy records are checked even when WireGuard is present, so
    // one bad record rejects the whole result.
    if (r.Tovo && !tovoRules(*r.Tovo, "raw")) return unusable();
    if (r.TovoXhttp && !tovoRules(*r.TovoXhttp, "xhttp")) return unusable();
    return {};
}

base::Result<ConnectResult> ParseConnect(std::string_view bytes) {
    // Tested before parsing, so oversized input costs no parsing work. Exactly 65536 bytes is
    // still accepted.
    if (bytes.size() > kMaxConnectBytes) return unusable();
    auto v = base::json::parse(bytes);
    // Parse and decode errors keep their own identity, letting a caller tell malformed JSON from
    // well-formed but unusable content.
    if (!v) return base::fail(v.error());
    auto r = decodeConnectResult(*v);
    if (!r) return r;
    if (auto st = Validate(*r); !st) return base::fail(st.error());
    return r;
}

void encode(Writer& w, const WireGuard& r) {
    w.beginObject().member("address", r.Address);
    w.member("dns", r.DNS);
    w.member("mtu", r.MTU).member("peerPublicKey", r.PeerPublicKey).member("endpoint", r.Endpoint);
    w.member("allowedIPs", r.AllowedIPs);
    w.member("persistentKeepalive", r.PersistentKeepalive);
    w.endObject();
}

void encode(Writer& w, const Outbound& r) {
    w.beginObject().key("settings").beginObject().key("vnext").beginArray();
    for (const auto& s : r.Settings.Vnext) {
        w.beginObject().member("address", s.Address).member("port", s.Port);
        w.key("users").beginArray();
        for (const auto& u : s.Users)
            w.beginObject().member("id", u.ID).member("flow", u.Flow).endObject();
        w.endArray().endObject();
    }
    w.endArray().endObject();
    const auto& st = r.Stream;
    w.key("streamSettings").beginObject().member("network", st.Network);
    // Leaving the member out when absent matters for reading back: a raw stream with XHTTP
    // settings would fail tovoRules.
    if (st.XHTTP) {
        w.key("xhttpSettings").beginObject().member("path", st.XHTTP->Path);
        w.member("mode", st.XHTTP->Mode).endObject();
    }
    w.member("security", st.Security);
    const auto& re = st.Reality;
    w.key("realitySettings").beginObject().member("serverName", re.ServerName);
    w.member("fingerprint", re.Fingerprint).member("password", re.Password);
    w.member("shortId", re.ShortID).member("spiderX", re.SpiderX).endObject();
    w.endObject().endObject();
}

void encode(Writer& w, const Tovo& r) {
    w.beginObject();
    w.member("dns", r.DNS);
    w.key("outbound");
    encode(w, r.Outbound);
    w.endObject();
}

void encode(Writer& w, const ConnectResult& r) {
    w.beginObject().member("machineId", r.MachineID).member("locationId", r.LocationID);
    w.member("kind", r.Kind).member("countryCode", r.CountryCode);
    w.key("city").beginObject();
    // City and protocolOrder are written even when empty, whereas the three engine records below
    // are left out when absent.
    for (const auto& [k, v] : r.City) w.member(k, v);
    w.endObject();
    w.key("protocolOrder").beginArray();
    for (const auto& s : r.Order) encode(w, s);
    w.endArray();
    if (r.WireGuard) {
        w.key("wireguard");
        encode(w, *r.WireGuard);
    }
    if (r.Tovo) {
        w.key("tovo");
        encode(w, *r.Tovo);
    }
    if (r.TovoXhttp) {
        w.key("tovoXhttp");
        encode(w, *r.TovoXhttp);
    }
    w.endObject();
}

base::Result<WireGuard> decodeWireGuard(const Value& v) {
    WireGuard g;
    Reader r(v);
    r.get("address", g.Address).get("dns", g.DNS).get("mtu", g.MTU);
    r.get("peerPublicKey", g.PeerPublicKey).get("endpoint", g.Endpoint);
    r.get("allowedIPs", g.AllowedIPs).get("persistentKeepalive", g.PersistentKeepalive);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return g;
}

base::Result<Outbound> decodeOutbound(const Value& v) {
    Outbound o;
    Reader r(v);
    r.getWith("settings", o.Settings, decodeSettings);
    r.getWith("streamSettings", o.Stream, decodeStream);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return o;
}

// Serves both the "tovo" and "tovoXhttp" members; which network belongs in which is decided later
// by tovoRules.
base::Result<Tovo> decodeTovo(const Value& v) {
    Tovo t;
    Reader r(v);
    r.get("dns", t.DNS).getWith("outbound", t.Outbound, decodeOutbound);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return t;
}

// A result from here has correct types but may still break the rules. Code that calls this
// directly, rather than ParseConnect, must run Validate itself.
base::Result<ConnectResult> decodeConnectResult(const Value& v) {
    ConnectResult c;
    Reader r(v);
    r.get("machineId", c.MachineID).get("locationId", c.LocationID).get("kind", c.Kind);
    r.get("countryCode", c.CountryCode).get("city", c.City);
    r.getList("protocolOrder", c.Order, decodeStep);
    r.getWith("wireguard", c.WireGuard, decodeWireGuard);
    r.getWith("tovo", c.Tovo, decodeTovo).getWith("tovoXhttp", c.TovoXhttp, decodeTovo);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return c;
}

}  // namespace ovrin::connect
