/*
 * Tells clients that hold the server's public key from all other callers, and produces the proof
 * that goes back to them. The hello passes cheap checks first, then key agreement, then the
 * opening of its session id, and the first failed step ends it. The key that opens the session id
 * is returned in Auth and also keys certificateSignature, so both directions of proof rest on one
 * X25519 exchange.
 */
#include "reality-server/auth.hpp"

#include <algorithm>

namespace ovrin::reality {

namespace {

// This comes to 39, counted from the handshake header; a TLS record header in front would shift
// it.
constexpr size_t kSessionIdAt = 4 + 2 + 32 + 1;  // header, version, random, length

// The hello's 32 random bytes are split: the first 20 go into the extract step here, the last 12
// are the nonce in authenticate.
Key32 deriveAuthKey(const Key32& shared, std::span<const uint8_t, 32> random) {
    static constexpr std::string_view kInfo = "REALITY";
    auto prk = hkdfExtract(Hash::Sha256, random.first(20), shared);
    auto okm = hkdfExpand(Hash::Sha256, prk, base::asBytes(kInfo), 32);
    Key32 k{};
    std::copy(okm.begin(), okm.end(), k.begin());
    return k;
}

}  // namespace

base::Result<Auth> authenticate(const ClientHello& hello, std::span<const uint8_t> rawHello,
                                const AuthConfig& cfg, base::Time now) {
    if (!cfg.serverNames.contains(hello.serverName)) return base::fail("server name not allowed");
    if (!hello.offersTls13()) return base::fail("no TLS 1.3");
    // Guarantees at least 39 + 32 = 71 raw bytes, which the zero fill below relies on.
    if (hello.sessionId.size() != 32 || rawHello.size() < kSessionIdAt + 32)
        return base::fail("no 32-byte session id");
    auto share = hello.x25519();
    if (!share) return base::fail("no X25519 key share");
    auto shared = cfg.key.dh(*share);
    if (!shared) return base::fail("unusable key share");

    Auth a;
    a.authKey = deriveAuthKey(*shared, hello.random);
    base::Bytes aad(rawHello.begin(), rawHello.end());
    // The sealed bytes cannot cover themselves, so the tag is computed over the hello with its
    // session id zeroed. Only the copy is changed.
    std::fill_n(aad.begin() + kSessionIdAt, 32, 0);
    auto nonce = std::span<const uint8_t, 12>(hello.random.data() + 20, 12);
    auto plain = open(Cipher::Aes256Gcm, a.authKey, nonce, aad, hello.sessionId);
    // The 32 bytes are 16 of plaintext and 16 of GCM tag.
    if (!plain || plain->size() != 16) return base::fail("session id not sealed for this key");

    const auto& p = *plain;
    std::copy_n(p.begin(), 3, a.version.begin());
    // Big-endian, so 00 00 01 00 gives 256; p[3] is not used. Widening first keeps a high p[4]
    // from overflowing int.
    a.clientTime = (int64_t{p[4]} << 24) | (int64_t{p[5]} << 16) | (int64_t{p[6]} << 8) | p[7];
    std::copy_n(p.begin() + 8, 8, a.shortId.begin());
    if (cfg.maxTimeDiff.count() > 0) {
        // The absolute value limits clocks that run ahead as well as those behind.
        auto diff = now - base::Time::fromUnix(a.clientTime);
        if (std::chrono::abs(diff) > cfg.maxTimeDiff) return base::fail("client time out of range");
    }
    if (!cfg.shortIds.contains(a.shortId)) return base::fail("unknown short id");
    return a;
}

std::array<uint8_t, 64> certificateSignature(const Key32& authKey, const Key32& certPublicKey) {
    auto mac = hmac(Hash::Sha512, authKey, certPublicKey);
    std::array<uint8_t, 64> out{};
    std::copy(mac.begin(), mac.end(), out.begin());
    return out;
}

base::Result<ShortId> parseShortId(std::string_view text) {
    ShortId id{};
    // At most 16 digits means at most 8 decoded bytes, so the copy below stays inside id.
    if (text.size() > 16 || text.size() % 2) return base::fail("invalid short id");
    auto b = base::hexDecode(text);
    if (!b) return base::fail("invalid short id");
    std::copy(b->begin(), b->end(), id.begin());
    return id;
}

}  // namespace ovrin::reality
