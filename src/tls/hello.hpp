// ClientHello descriptions of real browsers and the builder that turns one
// into the bytes a browser would send. A description is data: extension
// order, GREASE places, groups, key shares, signature schemes, ALPN and the
// rest, captured from the browsers themselves.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tls/bytes.hpp"
#include "tls/crypto.hpp"

namespace ovrin::tls {

// Stands for a GREASE value (RFC 8701) in cipher, group, version, signature
// and extension lists; the builder puts a per-connection value in its place.
inline constexpr uint16_t kGrease = 0x0a0a;
bool isGrease(uint16_t v);

enum class Ext : uint8_t {
    Grease,  // an empty GREASE extension; the second one in a hello carries one zero byte
    ServerName,
    ExtendedMasterSecret,
    RenegotiationInfo,
    SupportedGroups,
    EcPointFormats,
    SessionTicket,
    Alpn,
    StatusRequest,
    SignatureAlgorithms,
    Sct,
    KeyShare,
    PskModes,
    SupportedVersions,
    CompressCertificate,
    ApplicationSettings,  // ALPS, with the code point of the description
    EchGrease,
    DelegatedCredentials,
    RecordSizeLimit,
    Opaque,   // fixed bytes under a fixed type (e.g. Chrome's trust anchor ids)
    Padding,  // BoringSSL's rule: pads a hello of 256..511 bytes to 512
};

struct OpaqueExt {
    uint16_t Type = 0;
    Bytes Body;
};

enum class Permute : uint8_t {
    None,
    // Chrome shuffles every extension but the GREASE ones and padding on each
    // connection.
    Chrome,
};

struct HelloSpec {
    std::string Browser;  // "chrome", "firefox", ...
    std::string Version;  // "156"
    std::vector<uint16_t> CipherSuites;
    std::vector<Ext> Extensions;
    std::vector<uint16_t> Groups;
    std::vector<uint16_t> KeyShares;  // groups that get a share in the first hello
    std::vector<uint16_t> SignatureSchemes;
    std::vector<uint16_t> DelegatedCredentialSchemes;
    std::vector<uint16_t> Versions;
    std::vector<std::string> ALPN;
    std::vector<uint16_t> CertCompression;
    uint16_t RecordSizeLimit = 0;
    uint16_t AlpsCodePoint = 0x44cd;
    std::vector<std::string> AlpsProtocols;
    std::vector<OpaqueExt> Opaque;  // taken in order by the Opaque entries
    // ECH GREASE: payload lengths to choose from and HPKE AEADs to choose from.
    std::vector<uint16_t> EchPayloadLens;
    std::vector<uint16_t> EchAeads;
    Permute Order = Permute::None;
};

// What stays the same between a first ClientHello and the one that answers
// a HelloRetryRequest.
struct HelloState {
    std::array<uint8_t, 32> Random{};
    Bytes SessionId;
    std::array<uint16_t, 8> Grease{};  // cipher, group, ext1, ext2, version, sigalg
    std::vector<size_t> Order;         // indices into the description's extensions
    Bytes Ech;                         // the ECH GREASE body
    std::vector<KeyShare> Shares;
    bool Retry = false;  // the hello answers a HelloRetryRequest
    Bytes Cookie;        // echoed from a HelloRetryRequest
};

// Fresh random, session id, GREASE values, extension order and ECH body.
HelloState newHelloState(const HelloSpec& spec);

// The ClientHello handshake message (header included) for `serverName`
// (no SNI when empty) and `alpn` (no ALPN extension when empty).
Bytes buildHello(const HelloSpec& spec, const HelloState& st, std::string_view serverName,
                 const std::vector<std::string>& alpn);

// The descriptions by fingerprint name ("chrome", "firefox", ...). Names
// that pick among browsers or randomise are resolved on each call.
std::optional<HelloSpec> helloFor(std::string_view name);
// True when the name is one we know (for settings checks).
bool knownFingerprint(std::string_view name);

}  // namespace ovrin::tls
