#include "tls/hello.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/netip.hpp"

namespace ovrin::tls {

namespace {

enum GreaseSlot { kCipherSlot, kGroupSlot, kExt1Slot, kExt2Slot, kVersionSlot, kSigSlot };

uint32_t randomBelow(uint32_t n) {
    // Rejection sampling keeps the choice uniform.
    uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
        uint32_t v;
        base::randomFill(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
        if (v < limit) return v % n;
    }
}

uint16_t grease(const HelloState& st, uint16_t v, GreaseSlot slot) {
    return v == kGrease ? st.Grease[slot] : v;
}

void list16(Writer& w, const std::vector<uint16_t>& v, const HelloState& st, GreaseSlot slot,
            int width) {
    size_t at = w.begin(width);
    for (uint16_t x : v) w.u16(grease(st, x, slot));
    w.end(at);
}

void extension(Writer& w, uint16_t type, auto&& body) {
    w.u16(type);
    size_t at = w.begin(2);
    body();
    w.end(at);
}

}  // namespace

bool isGrease(uint16_t v) {
    return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

HelloState newHelloState(const HelloSpec& spec) {
    HelloState st;
    base::randomFill(st.Random);
    st.SessionId = base::randomBytes(32);
    uint8_t seed[8];
    base::randomFill(seed);
    for (size_t i = 0; i < st.Grease.size(); ++i) {
        uint8_t b = static_cast<uint8_t>((seed[i] & 0xf0) | 0x0a);
        st.Grease[i] = static_cast<uint16_t>(b << 8 | b);
    }
    // The two GREASE extensions must differ.
    if (st.Grease[kExt1Slot] == st.Grease[kExt2Slot]) st.Grease[kExt2Slot] ^= 0x1010;

    st.Order.resize(spec.Extensions.size());
    for (size_t i = 0; i < st.Order.size(); ++i) st.Order[i] = i;
    if (spec.Order == Permute::Chrome) {
        std::vector<size_t> movable;
        for (size_t i = 0; i < spec.Extensions.size(); ++i)
            if (spec.Extensions[i] != Ext::Grease && spec.Extensions[i] != Ext::Padding)
                movable.push_back(i);
        std::vector<size_t> shuffled = movable;
        for (size_t i = shuffled.size(); i > 1; --i)
            std::swap(shuffled[i - 1], shuffled[randomBelow(static_cast<uint32_t>(i))]);
        for (size_t i = 0; i < movable.size(); ++i) st.Order[movable[i]] = shuffled[i];
    }

    if (!spec.EchPayloadLens.empty()) {
        Writer w(st.Ech);
        w.u8(0);        // outer ClientHello
        w.u16(0x0001);  // HKDF-SHA256
        w.u16(spec.EchAeads[randomBelow(static_cast<uint32_t>(spec.EchAeads.size()))]);
        w.u8(base::randomBytes(1)[0]);  // config id
        // A real X25519 public key: random bytes would show a set top bit.
        auto enc = makeShare(kX25519);
        size_t e = w.begin(2);
        if (enc) w.bytes(enc->pub);
        w.end(e);
        uint16_t len =
            spec.EchPayloadLens[randomBelow(static_cast<uint32_t>(spec.EchPayloadLens.size()))];
        size_t p = w.begin(2);
        w.bytes(base::randomBytes(len));
        w.end(p);
    }
    return st;
}

namespace {

// What writing the extensions of one hello shares.
struct Extensions {
    std::vector<size_t> opaqueIndex;  // opaque entries matched to their bodies in order
    bool sni = false;
    int greaseSeen = 0;
    bool padding = false;
};

// Writes the extension at `idx` of the description, or nothing when it does
// not apply to this hello.
void writeExtension(Writer& w, Extensions& h, size_t idx, const HelloSpec& spec,
                    const HelloState& st, std::string_view serverName,
                    const std::vector<std::string>& alpn) {
    switch (spec.Extensions[idx]) {
        case Ext::Grease:
            if (h.greaseSeen++ == 0) {
                extension(w, st.Grease[kExt1Slot], [] {});
            } else {
                extension(w, st.Grease[kExt2Slot], [&] { w.u8(0); });
            }
            break;
        case Ext::ServerName:
            if (!h.sni) break;
            extension(w, 0x0000, [&] {
                size_t l = w.begin(2);
                w.u8(0);
                size_t n = w.begin(2);
                w.bytes(base::asBytes(serverName));
                w.end(n);
                w.end(l);
            });
            break;
        case Ext::ExtendedMasterSecret:
            extension(w, 0x0017, [] {});
            break;
        case Ext::RenegotiationInfo:
            extension(w, 0xff01, [&] { w.u8(0); });
            break;
        case Ext::SupportedGroups:
            extension(w, 0x000a, [&] { list16(w, spec.Groups, st, kGroupSlot, 2); });
            break;
        case Ext::EcPointFormats:
            extension(w, 0x000b, [&] {
                w.u8(1);
                w.u8(0);
            });
            break;
        case Ext::SessionTicket:
            extension(w, 0x0023, [] {});
            break;
        case Ext::Alpn:
            if (alpn.empty()) break;
            extension(w, 0x0010, [&] {
                size_t l = w.begin(2);
                for (const auto& p : alpn) {
                    size_t n = w.begin(1);
                    w.bytes(base::asBytes(p));
                    w.end(n);
                }
                w.end(l);
            });
            break;
        case Ext::StatusRequest:
            extension(w, 0x0005, [&] {
                w.u8(1);  // OCSP
                w.u16(0);
                w.u16(0);
            });
            break;
        case Ext::SignatureAlgorithms:
            extension(w, 0x000d, [&] { list16(w, spec.SignatureSchemes, st, kSigSlot, 2); });
            break;
        case Ext::Sct:
            extension(w, 0x0012, [] {});
            break;
        case Ext::KeyShare:
            extension(w, 0x0033, [&] {
                size_t l = w.begin(2);
                if (!st.Retry) {
                    // The GREASE share exists only in the first hello.
                    for (uint16_t g : spec.KeyShares) {
                        if (g != kGrease) continue;
                        w.u16(st.Grease[kGroupSlot]);
                        w.u16(1);
                        w.u8(0);
                        break;
                    }
                }
                for (const auto& s : st.Shares) {
                    w.u16(s.group);
                    size_t k = w.begin(2);
                    w.bytes(s.pub);
                    w.end(k);
                }
                w.end(l);
            });
            if (!st.Cookie.empty()) {
                extension(w, 0x002c, [&] {
                    size_t c = w.begin(2);
                    w.bytes(st.Cookie);
                    w.end(c);
                });
            }
            break;
        case Ext::PskModes:
            extension(w, 0x002d, [&] {
                w.u8(1);
                w.u8(1);  // psk_dhe_ke
            });
            break;
        case Ext::SupportedVersions:
            extension(w, 0x002b, [&] { list16(w, spec.Versions, st, kVersionSlot, 1); });
            break;
        case Ext::CompressCertificate:
            extension(w, 0x001b, [&] {
                size_t l = w.begin(1);
                for (uint16_t a : spec.CertCompression) w.u16(a);
                w.end(l);
            });
            break;
        case Ext::ApplicationSettings:
            extension(w, spec.AlpsCodePoint, [&] {
                size_t l = w.begin(2);
                for (const auto& p : spec.AlpsProtocols) {
                    size_t n = w.begin(1);
                    w.bytes(base::asBytes(p));
                    w.end(n);
                }
                w.end(l);
            });
            break;
        case Ext::EchGrease:
            extension(w, 0xfe0d, [&] { w.bytes(st.Ech); });
            break;
        case Ext::DelegatedCredentials:
            extension(w, 0x0022, [&] {
                size_t l = w.begin(2);
                for (uint16_t s : spec.DelegatedCredentialSchemes) w.u16(s);
                w.end(l);
            });
            break;
        case Ext::RecordSizeLimit:
            extension(w, 0x001c, [&] { w.u16(spec.RecordSizeLimit); });
            break;
        case Ext::Opaque: {
            const auto& o = spec.Opaque[h.opaqueIndex[idx]];
            extension(w, o.Type, [&] { w.bytes(o.Body); });
            break;
        }
        case Ext::Padding:
            h.padding = true;
            break;
    }
}

// BoringSSL pads hellos of 256..511 bytes (after the record header would be
// added) to 512 to step around a server bug.
void pad(Writer& w, const Bytes& msg) {
    size_t len = msg.size();
    if (len > 0xff && len < 0x200) {
        size_t pad = 0x200 - len;
        pad = pad >= 5 ? pad - 4 : 1;
        extension(w, 0x0015, [&] { w.bytes(Bytes(pad, 0)); });
    }
}

}  // namespace

Bytes buildHello(const HelloSpec& spec, const HelloState& st, std::string_view serverName,
                 const std::vector<std::string>& alpn) {
    Bytes msg;
    Writer w(msg);
    w.u8(1);  // client_hello
    size_t body = w.begin(3);
    w.u16(0x0303);
    w.bytes(st.Random);
    size_t sid = w.begin(1);
    w.bytes(st.SessionId);
    w.end(sid);
    list16(w, spec.CipherSuites, st, kCipherSlot, 2);
    w.u8(1);
    w.u8(0);  // null compression only
    size_t exts = w.begin(2);
    Extensions h;
    h.sni = !serverName.empty() && !base::Addr::parse(std::string(serverName));
    h.opaqueIndex.resize(spec.Extensions.size());
    for (size_t i = 0, n = 0; i < spec.Extensions.size(); ++i)
        if (spec.Extensions[i] == Ext::Opaque) h.opaqueIndex[i] = n++;
    for (size_t idx : st.Order) writeExtension(w, h, idx, spec, st, serverName, alpn);
    if (h.padding) pad(w, msg);
    w.end(exts);
    w.end(body);
    return msg;
}

}  // namespace ovrin::tls
