// The browser ClientHello descriptions. Chrome 156 and Firefox 153 are taken
// from captures of Debian's chromium and firefox-esr (kept as test fixtures);
// the others follow the same browsers' families.
#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "tls/hello.hpp"

namespace ovrin::tls {

namespace {

// Chrome's trust anchor ids extension, as Chrome 156 sends it.
constexpr std::string_view kChromeTrustAnchors =
    "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302130582"
    "df13021408839a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b"
    "2d010b08839a648c9b2d010c08839a648c9b2d010d08839a648c9b2d011208839a648c9b2d011304d679090104d6"
    "79090404d679090504d679090604d679090704d679090804d679090a04d679090b04d679090c04d679090d04d679"
    "090f";

HelloSpec chrome(std::string browser) {
    HelloSpec s;
    s.Browser = std::move(browser);
    s.Version = "156";
    s.CipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                      0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    s.Extensions = {Ext::Grease,
                    Ext::ServerName,
                    Ext::CompressCertificate,
                    Ext::RenegotiationInfo,
                    Ext::Opaque,
                    Ext::SupportedVersions,
                    Ext::EcPointFormats,
                    Ext::PskModes,
                    Ext::StatusRequest,
                    Ext::Alpn,
                    Ext::ExtendedMasterSecret,
                    Ext::SessionTicket,
                    Ext::Sct,
                    Ext::KeyShare,
                    Ext::SignatureAlgorithms,
                    Ext::EchGrease,
                    Ext::ApplicationSettings,
                    Ext::SupportedGroups,
                    Ext::Grease,
                    Ext::Padding};
    s.Groups = {kGrease, kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1};
    s.KeyShares = {kGrease, kX25519MlKem768, kX25519};
    s.SignatureSchemes = {kGrease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804,
                          0x0401,  0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    s.Versions = {kGrease, 0x0304, 0x0303};
    s.ALPN = {"h2", "http/1.1"};
    s.CertCompression = {0x0002};  // brotli
    s.AlpsCodePoint = 0x44cd;
    s.AlpsProtocols = {"h2"};
    s.Opaque = {{0xca34, *base::hexDecode(kChromeTrustAnchors)}};
    s.EchPayloadLens = {144, 176, 208, 240};
    s.EchAeads = {0x0001};
    s.Order = Permute::Chrome;
    return s;
}

HelloSpec firefox() {
    HelloSpec s;
    s.Browser = "firefox";
    s.Version = "153";
    s.CipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                      0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    s.Extensions = {Ext::ServerName,
                    Ext::ExtendedMasterSecret,
                    Ext::RenegotiationInfo,
                    Ext::SupportedGroups,
                    Ext::EcPointFormats,
                    Ext::SessionTicket,
                    Ext::Alpn,
                    Ext::StatusRequest,
                    Ext::DelegatedCredentials,
                    Ext::Sct,
                    Ext::KeyShare,
                    Ext::SupportedVersions,
                    Ext::SignatureAlgorithms,
                    Ext::PskModes,
                    Ext::RecordSizeLimit,
                    Ext::CompressCertificate,
                    Ext::EchGrease};
    s.Groups = {kX25519MlKem768, kX25519,    kSecp256r1, kSecp384r1,
                kSecp521r1,      kFfdhe2048, kFfdhe3072};
    s.KeyShares = {kX25519MlKem768, kX25519, kSecp256r1};
    s.SignatureSchemes = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                          0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
    s.DelegatedCredentialSchemes = {0x0403, 0x0503, 0x0603, 0x0203};
    s.Versions = {0x0304, 0x0303};
    s.ALPN = {"h2", "http/1.1"};
    s.CertCompression = {0x0001, 0x0002, 0x0003};  // zlib, brotli, zstd
    s.RecordSizeLimit = 0x4001;
    s.EchPayloadLens = {239};
    s.EchAeads = {0x0001, 0x0003};  // AES-128-GCM or ChaCha20-Poly1305
    return s;
}

// Safari on macOS and iOS share one hello.
HelloSpec safari(std::string browser) {
    HelloSpec s;
    s.Browser = std::move(browser);
    s.Version = "26";
    s.CipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                      0xc030,  0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                      0x009d,  0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
    s.Extensions = {Ext::Grease,
                    Ext::ServerName,
                    Ext::ExtendedMasterSecret,
                    Ext::RenegotiationInfo,
                    Ext::SupportedGroups,
                    Ext::EcPointFormats,
                    Ext::Alpn,
                    Ext::StatusRequest,
                    Ext::SignatureAlgorithms,
                    Ext::Sct,
                    Ext::KeyShare,
                    Ext::PskModes,
                    Ext::SupportedVersions,
                    Ext::CompressCertificate,
                    Ext::Grease,
                    Ext::Padding};
    s.Groups = {kGrease, kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1, kSecp521r1};
    s.KeyShares = {kGrease, kX25519MlKem768, kX25519};
    s.SignatureSchemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                          0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
    s.Versions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301};
    s.ALPN = {"h2", "http/1.1"};
    s.CertCompression = {0x0001};  // zlib
    return s;
}

// QQ Browser 11 runs an older Chromium: no hybrid share, no extension
// shuffling, the first ALPS code point.
HelloSpec qq() {
    HelloSpec s = chrome("qq");
    s.Version = "11.1";
    s.Extensions = {Ext::Grease,
                    Ext::ServerName,
                    Ext::ExtendedMasterSecret,
                    Ext::RenegotiationInfo,
                    Ext::SupportedGroups,
                    Ext::EcPointFormats,
                    Ext::SessionTicket,
                    Ext::Alpn,
                    Ext::StatusRequest,
                    Ext::SignatureAlgorithms,
                    Ext::Sct,
                    Ext::KeyShare,
                    Ext::PskModes,
                    Ext::SupportedVersions,
                    Ext::CompressCertificate,
                    Ext::ApplicationSettings,
                    Ext::Grease,
                    Ext::Padding};
    s.Groups = {kGrease, kX25519, kSecp256r1, kSecp384r1};
    s.KeyShares = {kGrease, kX25519};
    s.SignatureSchemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    s.AlpsCodePoint = 0x4469;
    s.Opaque.clear();
    s.EchPayloadLens.clear();
    s.Order = Permute::None;
    return s;
}

// A hello of no browser: a random choice of suites and groups in a random
// extension order, always with an X25519 share.
HelloSpec randomized(int alpn) {
    HelloSpec s;
    s.Browser = "randomized";
    s.Version = "0";
    auto coin = [] { return base::randomBytes(1)[0] & 1; };
    std::vector<uint16_t> suites = {0x1301, 0x1302, 0x1303};
    std::vector<uint16_t> older = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                   0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    for (uint16_t c : older)
        if (coin()) suites.push_back(c);
    bool greased = coin();
    if (greased) suites.insert(suites.begin(), kGrease);
    s.CipherSuites = suites;
    s.Extensions = {Ext::ServerName,
                    Ext::ExtendedMasterSecret,
                    Ext::RenegotiationInfo,
                    Ext::SupportedGroups,
                    Ext::EcPointFormats,
                    Ext::SessionTicket,
                    Ext::Alpn,
                    Ext::StatusRequest,
                    Ext::SignatureAlgorithms,
                    Ext::Sct,
                    Ext::KeyShare,
                    Ext::PskModes,
                    Ext::SupportedVersions};
    if (greased) s.Extensions.insert(s.Extensions.begin(), Ext::Grease);
    s.Groups = {kX25519, kSecp256r1, kSecp384r1};
    s.KeyShares = {kX25519};
    if (coin()) {
        s.Groups.insert(s.Groups.begin(), kX25519MlKem768);
        s.KeyShares.insert(s.KeyShares.begin(), kX25519MlKem768);
    }
    s.SignatureSchemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    s.Versions = {0x0304, 0x0303};
    if (alpn > 0 || (alpn < 0 && coin())) s.ALPN = {"h2", "http/1.1"};
    s.Order = Permute::Chrome;
    return s;
}

enum class Kind {
    Chrome,
    Edge,
    Android,
    Firefox,
    Safari,
    Ios,
    Qq,
    Random,
    Randomized,
    RandomizedAlpn,
    RandomizedNoAlpn
};

struct Name {
    std::string_view name;
    Kind kind;
};

// Preset names, then the special names; the modern "hello<browser>_<version>"
// names carry digits and underscores, which the connect result never admits.
constexpr std::array kNames = {
    Name{"chrome", Kind::Chrome},
    Name{"firefox", Kind::Firefox},
    Name{"safari", Kind::Safari},
    Name{"ios", Kind::Ios},
    Name{"android", Kind::Android},
    Name{"edge", Kind::Edge},
    Name{"qq", Kind::Qq},
    Name{"random", Kind::Random},
    Name{"randomized", Kind::Randomized},
    Name{"randomizednoalpn", Kind::RandomizedNoAlpn},
    Name{"hellorandomized", Kind::Randomized},
    Name{"hellorandomizedalpn", Kind::RandomizedAlpn},
    Name{"hellorandomizednoalpn", Kind::RandomizedNoAlpn},
};

HelloSpec make(Kind k) {
    switch (k) {
        case Kind::Chrome:
            return chrome("chrome");
        case Kind::Edge:
            return chrome("edge");
        case Kind::Android:
            return chrome("android");
        case Kind::Firefox:
            return firefox();
        case Kind::Safari:
            return safari("safari");
        case Kind::Ios:
            return safari("ios");
        case Kind::Qq:
            return qq();
        case Kind::Random: {
            constexpr std::array pick = {Kind::Chrome, Kind::Firefox, Kind::Safari, Kind::Ios,
                                         Kind::Edge};
            return make(pick[base::randomBytes(1)[0] % pick.size()]);
        }
        case Kind::Randomized:
            return randomized(-1);
        case Kind::RandomizedAlpn:
            return randomized(1);
        case Kind::RandomizedNoAlpn:
            return randomized(0);
    }
    return chrome("chrome");
}

}  // namespace

std::optional<HelloSpec> helloFor(std::string_view name) {
    for (const auto& n : kNames)
        if (n.name == name) return make(n.kind);
    return std::nullopt;
}

bool knownFingerprint(std::string_view name) {
    return std::any_of(kNames.begin(), kNames.end(), [&](const Name& n) { return n.name == name; });
}

}  // namespace ovrin::tls
