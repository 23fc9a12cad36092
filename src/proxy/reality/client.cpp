/*
 * Opens a REALITY connection: a TLS handshake whose ClientHello carries a sealed session id and
 * whose server proves itself through its certificate's signature. RealityClient() gives the TLS
 * client two callbacks sharing one PeerCheck. `prepare` seals the id and sets authKey, which the
 * certificate check then needs, so it has to run first. The check sets `verified` only for a
 * server that knows the key. A server with merely a valid ordinary certificate completes the
 * handshake, but its connection goes to the crawler and the caller gets an error.
 */
#include "proxy/reality/client.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <cstring>
#include <iostream>

#include "base/encoding.hpp"
#include "tls/crypto.hpp"

namespace ovrin::proxy::reality {

using base::Result;

namespace {

// Where the session id sits in the raw ClientHello: handshake header (4),
// version (2), random (32), its length byte (1).
constexpr size_t kRandomAt = 6;
constexpr size_t kSessionIdAt = 39;

}  // namespace

Result<tls::Verdict> PeerCheck::VerifyPeerCertificate(std::span<const tls::Bytes> certs) {
    auto chain = tls::parseChain(certs);
    if (!chain) return base::fail(chain.error());
    X509* leaf = (*chain)[0].get();
    // Borrowed from the leaf, as is the signature below: neither is freed here, and both last only
    // as long as `chain`.
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
        uint8_t pub[32];
        size_t n = sizeof pub;
        EVP_PKEY_get_raw_public_key(key, pub, &n);
        const ASN1_BIT_STRING* sig = nullptr;
        X509_get0_signature(&sig, nullptr, leaf);
        // HMAC-SHA-512 under the authentication key over the public key.
        tls::Bytes mac(64);
        unsigned len = 0;
        HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), pub, n, mac.data(),
             &len);
        // An HMAC-SHA-512 is 64 bytes, as long as an Ed25519 signature, so it fits in that field.
        // The length is compared first so that the constant-time comparison stays within the
        // signature.
        bool genuine = sig && static_cast<size_t>(ASN1_STRING_length(sig)) == len &&
                       CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac.data(), len) == 0;
        if (genuine) {
            // A configured ML-DSA-65 key asks for a further check, so the connection is refused
            // rather than accepted without it.
            if (!mldsa65Verify.empty())
                return base::fail("REALITY: ML-DSA-65 verification is not supported");
            verified = true;
            return tls::Verdict{.AcceptEd25519 = true};
        }
    }
    // Any other certificate gets the usual chain and name check. Passing it leaves `verified`
    // false, which the caller tells apart from success.
    auto st = tls::verifyChain(*chain, serverName, now ? now() : base::systemNow());
    if (!st) return base::fail(st.error());
    return tls::Verdict{};
}

Result<std::unique_ptr<RealityConn>> RealityClient(net::ConnPtr conn, const Config& config,
                                                   const base::Context& ctx,
                                                   const std::string& destination, const Env& env) {
    // Shared because tc.Verify keeps its own reference while this function reads `verified` and
    // authKey after the handshake.
    auto check = std::make_shared<PeerCheck>();
    check->serverName = config.ServerName.empty() ? destination : config.ServerName;
    check->mldsa65Verify = config.Mldsa65Verify;
    check->now = env.Now;
    auto spec = env.Hello
                    ? env.Hello
                    : tls::helloFor(config.Fingerprint.empty() ? "chrome" : config.Fingerprint);
    if (!spec) return base::fail("REALITY: failed to get fingerprint");

    tls::Config tc;
    tc.ServerName = check->serverName;
    tc.Hello = std::move(*spec);
    tc.Now = env.Now;
    tc.Verify = [check](std::span<const tls::Bytes> certs) {
        return check->VerifyPeerCertificate(certs);
    };

    auto prepare = [&](tls::Client& client) -> base::Status {
        tls::Bytes& raw = client.rawHello();
        // The 32 bytes are the 16 of plaintext below plus the 16-byte GCM tag; the length byte
        // just before the id must agree.
        if (raw.size() < kSessionIdAt + 32 || raw[kSessionIdAt - 1] != 32)
            return base::fail("REALITY: the fingerprint's hello has no 32-byte session id");
        // The whole hello is the seal's associated data, taken with this field zeroed, so the
        // zeroing has to come before seal().
        std::memset(raw.data() + kSessionIdAt, 0, 32);
        uint8_t sid[16] = {kVersion[0], kVersion[1], kVersion[2], 0};
        uint32_t now = static_cast<uint32_t>((env.Now ? env.Now() : base::systemNow()).unix);
        // Bytes 4 to 7 hold the Unix time, most significant first: 0x01020304 becomes 01 02 03 04.
        // The short id fills the remaining eight, so ShortId must hold at least eight bytes.
        for (int i = 0; i < 4; ++i) sid[4 + i] = static_cast<uint8_t>(now >> (24 - 8 * i));
        std::memcpy(sid + 8, config.ShortId.data(), 8);

        if (config.PublicKey.size() != 32)
            return base::fail("REALITY: nil publicKey: X25519 public key of " +
                              std::to_string(config.PublicKey.size()) + " bytes, want 32");
        // A plain X25519 share is preferred; otherwise the X25519 half of the hybrid share serves.
        const tls::KeyShare* x = nullptr;
        for (const auto& s : client.keyShares())
            if (s.group == tls::kX25519) x = &s;
        if (!x)
            for (const auto& s : client.keyShares())
                if (s.group == tls::kX25519MlKem768) x = &s;
        if (!x)
            return base::fail("Current fingerprint " + client.spec().Browser + " " +
                              client.spec().Version +
                              " does not support TLS 1.3, REALITY handshake cannot establish.");
        auto shared = tls::x25519(x->x25519Private, config.PublicKey);
        if (!shared) return base::fail("REALITY: nil sharedKey");

        tls::View random(raw.data() + kRandomAt, 32);
        // The hello's random is split: 20 bytes salt the key derivation and the other 12 are the
        // nonce.
        tls::Bytes prk = tls::hkdfExtract(tls::HashKind::Sha256, random.first(20), *shared);
        check->authKey = tls::hkdfExpand(tls::HashKind::Sha256, prk, base::asBytes("REALITY"), 32);
        OPENSSL_cleanse(shared->data(), shared->size());
        OPENSSL_cleanse(prk.data(), prk.size());

        // AES-256-GCM with nonce = random[20..32]: an AEAD at sequence 0 uses
        // its IV as the nonce.
        tls::Aead aead(tls::kAes256Gcm, check->authKey, random.subspan(20, 12));
        tls::Bytes sealed;
        aead.seal(0, raw, tls::View(sid, 16), sealed);
        // Changing the hello after this point would break the seal, which covers all of it.
        std::memcpy(raw.data() + kSessionIdAt, sealed.data(), 32);
        return {};
    };

    auto tlsConn = tls::ClientConn::handshake(ctx, std::move(conn), std::move(tc), prepare);
    if (!tlsConn) return base::fail(tlsConn.error());
    if (check->verified)
        return std::make_unique<RealityConn>(std::move(*tlsConn), check->serverName,
                                             check->authKey);

    std::string line = "REALITY: received real certificate (potential MITM or redirection)";
    if (env.Error)
        env.Error(line);
    else
        std::cerr << line << "\n";
    // The crawler takes over the connection, with the server name filled in even when the
    // configuration left it empty.
    Config crawl = config;
    crawl.ServerName = check->serverName;
    startCrawler(std::shared_ptr<net::Conn>(std::move(*tlsConn)), crawl);
    // The failure is held back for a random number of milliseconds, with bounds from SpiderY[8]
    // and SpiderY[9].
    ctx.waitFor(std::chrono::milliseconds(RandBetween(config.SpiderY[8], config.SpiderY[9])));
    return base::fail("REALITY: processed invalid connection");
}

}  // namespace ovrin::proxy::reality
