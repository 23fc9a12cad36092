// The backend's connect result, its all-or-nothing validation, and what the
// engines are built from it: the adapter description, the WireGuard device's
// configuration text and the proxy core's configuration document.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netip.hpp"
#include "connect/order.hpp"

namespace ovrin::connect {

// The one error of every check here: "config not usable".
extern const base::Error kConfigNotUsable;

// Longest connect result ParseConnect decodes.
inline constexpr size_t kMaxConnectBytes = 65536;

// What the tunnel adapter is to look like. No JSON form.
struct Adapter {
    std::string Name;
    int64_t MTU = 0;
    std::vector<std::string> Addresses;
    std::vector<std::string> DNS;
    std::vector<std::string> Routes;
    std::vector<std::string> BlockLeak;

    friend bool operator==(const Adapter&, const Adapter&) = default;
};

// Name the service gives the adapter.
inline constexpr std::string_view kAdapterName = "OVRIN VPN";

struct WireGuard {
    std::string Address;                  // "address"
    std::vector<std::string> DNS;         // "dns"
    int64_t MTU = 0;                      // "mtu"
    std::string PeerPublicKey;            // "peerPublicKey"
    std::string Endpoint;                 // "endpoint"
    std::vector<std::string> AllowedIPs;  // "allowedIPs"
    int64_t PersistentKeepalive = 0;      // "persistentKeepalive"

    friend bool operator==(const WireGuard&, const WireGuard&) = default;

    connect::Adapter Adapter(std::string_view name, bool killSwitch) const;
    // The endpoint's address (IPv4-mapped made plain IPv4); invalid when unparsable.
    base::Addr Server() const;
    // The device's set-operation text; the private key must be 32 bytes.
    base::Result<std::string> UAPI(std::span<const uint8_t> privateKey) const;
};

struct VlessUser {
    std::string ID;    // "id"
    std::string Flow;  // "flow"

    friend bool operator==(const VlessUser&, const VlessUser&) = default;
};

struct VlessServer {
    std::string Address;           // "address"
    int64_t Port = 0;              // "port"
    std::vector<VlessUser> Users;  // "users"

    friend bool operator==(const VlessServer&, const VlessServer&) = default;
};

struct OutboundSettings {
    std::vector<VlessServer> Vnext;  // "vnext"

    friend bool operator==(const OutboundSettings&, const OutboundSettings&) = default;
};

struct XHTTPSettings {
    std::string Path;  // "path"
    std::string Mode;  // "mode"

    friend bool operator==(const XHTTPSettings&, const XHTTPSettings&) = default;
};

struct RealitySettings {
    std::string ServerName;   // "serverName"
    std::string Fingerprint;  // "fingerprint"
    std::string Password;     // "password": the server's public key, passed through only
    std::string ShortID;      // "shortId"
    std::string SpiderX;      // "spiderX"

    friend bool operator==(const RealitySettings&, const RealitySettings&) = default;
};

struct StreamSettings {
    std::string Network;                 // "network"
    std::optional<XHTTPSettings> XHTTP;  // "xhttpSettings"
    std::string Security;                // "security"
    RealitySettings Reality;             // "realitySettings"

    friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

struct Outbound {
    OutboundSettings Settings;  // "settings"
    StreamSettings Stream;      // "streamSettings"

    friend bool operator==(const Outbound&, const Outbound&) = default;
};

struct Tovo {
    std::vector<std::string> DNS;  // "dns"
    connect::Outbound Outbound;    // "outbound"

    friend bool operator==(const Tovo&, const Tovo&) = default;

    connect::Adapter Adapter(std::string_view name, bool killSwitch) const;
    // The server's address; requires the single server to be present.
    base::Addr Server() const;
    // The proxy core's document: compact JSON, members sorted by name.
    // Requires the single server and user to be present.
    base::Result<std::string> TovoConfig(const connect::Adapter& adapter,
                                         std::string_view interface) const;
};

struct ConnectResult {
    std::string MachineID;                        // "machineId"
    std::string LocationID;                       // "locationId"
    std::string Kind;                             // "kind"
    std::string CountryCode;                      // "countryCode"
    std::map<std::string, std::string> City;      // "city"
    std::vector<connect::Step> Order;             // "protocolOrder"
    std::optional<connect::WireGuard> WireGuard;  // "wireguard"
    std::optional<connect::Tovo> Tovo;            // "tovo"
    std::optional<connect::Tovo> TovoXhttp;       // "tovoXhttp"

    friend bool operator==(const ConnectResult&, const ConnectResult&) = default;
};

// Decodes (at most kMaxConnectBytes) and validates one backend answer. A JSON
// error is returned as the decoder reports it; every other failure is
// kConfigNotUsable.
base::Result<ConnectResult> ParseConnect(std::string_view bytes);
// kConfigNotUsable on the first rule that fails.
base::Status Validate(const ConnectResult& r);

// 1 to 4 entries, each a dotted-quad IPv4 address.
base::Status validDNS(const std::vector<std::string>& dns);
// Standard padded base64 of exactly 32 bytes.
base::Result<std::array<uint8_t, 32>> key32(std::string_view text);

// Codecs. Optional records are left out when absent.
void encode(base::json::Writer& w, const WireGuard& r);
void encode(base::json::Writer& w, const Outbound& r);
void encode(base::json::Writer& w, const Tovo& r);
void encode(base::json::Writer& w, const ConnectResult& r);
base::Result<WireGuard> decodeWireGuard(const base::json::Value& v);
base::Result<Outbound> decodeOutbound(const base::json::Value& v);
base::Result<Tovo> decodeTovo(const base::json::Value& v);
base::Result<ConnectResult> decodeConnectResult(const base::json::Value& v);

// The compact JSON text of any record with an encode() overload.
template <typename T>
std::string toJSON(const T& v) {
    base::json::Writer w;
    encode(w, v);
    return w.take();
}

}  // namespace ovrin::connect
