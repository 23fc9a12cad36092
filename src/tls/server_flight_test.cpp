// What no server at hand does (OpenSSL 3.0 has neither): compressed
// certificates (RFC 8879) and the X25519MLKEM768 group. The server's flight
// is made here from the primitives (ML-KEM checked by its known answers), the
// test CA's leaf and the compressors, and fed to the client's state machine.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>

#include "base/encoding.hpp"
#include "net/net_testing.hpp"
#include "tls/client.hpp"
#include "tls/mlkem.hpp"

using namespace ovrin;
using namespace ovrin::tls;
namespace nt = ovrin::net::testing;

namespace {

// Frames a handshake message: one type byte, a 24-bit body length, then the body. The transcript
// hashes this whole form, header included.
Bytes message(uint8_t type, const Bytes& body) {
    Bytes m{type};
    Writer w(m);
    w.u24(static_cast<uint32_t>(body.size()));
    w.bytes(body);
    return m;
}

// Algorithm 1 is zlib, 2 is brotli and any other value falls to zstd. The extra 1024 bytes leave
// room for small input that grows when compressed; n goes in as the capacity and comes back as the
// size used.
Bytes compress(uint16_t alg, const Bytes& in) {
    Bytes out(in.size() + 1024);
    size_t n = out.size();
    if (alg == 1) {
        uLongf z = n;
        ::compress(out.data(), &z, in.data(), in.size());
        n = z;
    } else if (alg == 2) {
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              in.size(), in.data(), &n, out.data());
    } else {
        n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    }
    out.resize(n);
    return out;
}

// The server's first flight for `hello` with the leaf certificate
// compressed by `alg` (0: sent plain), the key exchange in `group`.
Bytes serverFlight(const Bytes& hello, uint16_t alg, uint16_t group = kX25519) {
    const auto& p = nt::pki();
    FILE* f = std::fopen(p.cert.c_str(), "r");
    X509* leaf = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(p.key.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // A null pointer makes i2d_X509 allocate the buffer itself, so it is copied and then released
    // with OPENSSL_free.
    uint8_t* der = nullptr;
    int derLen = i2d_X509(leaf, &der);
    Bytes cert(der, der + derLen);
    OPENSSL_free(der);
    X509_free(leaf);

    // The client's session id and X25519 share.
    Reader r(View(hello).subspan(4));
    // Past the 4-byte message header come the version (2) and random (32). The cipher suites and
    // compression methods are read only to get past them to the extensions.
    r.bytes(34);
    View sid = r.vec(1);
    r.vec(2);
    r.vec(1);
    Reader ex(r.vec(2));
    Bytes clientPub;
    while (!ex.empty()) {
        uint16_t t = ex.u16();
        Reader body(ex.vec(2));
        // The extension's body was already taken whole by its length, so skipping leaves ex at the
        // next extension.
        if (t != 0x0033) continue;
        Reader list(body.vec(2));
        while (!list.empty()) {
            uint16_t g = list.u16();
            View k = list.vec(2);
            // The hello must carry a share for the requested group: clientPub stays empty
            // otherwise, and the key exchange below needs it.
            if (g == group) clientPub.assign(k.begin(), k.end());
        }
    }
    // Both groups use an X25519 pair; the hybrid one adds ML-KEM to it.
    KeyShare mine = *makeShare(kX25519);
    Bytes answer = mine.pub, shared;
    if (group == kX25519MlKem768) {
        // Encapsulate to the ML-KEM half; the answer and the secret put the
        // ML-KEM part first.
        std::array<uint8_t, mlkem::kCiphertextLen> ct;
        std::array<uint8_t, 32> kem;
        auto m = base::randomBytes(32);
        EXPECT_TRUE(mlkem::encaps(View(clientPub).first(mlkem::kEncapsKeyLen),
                                  std::span<const uint8_t, 32>(m.data(), 32), ct, kem));
        // The client's hybrid share is the encapsulation key followed by 32 bytes of X25519, hence
        // first() above and last() here.
        Bytes x = *x25519(mine.x25519Private, View(clientPub).last(32));
        answer.assign(ct.begin(), ct.end());
        answer.insert(answer.end(), mine.pub.begin(), mine.pub.end());
        shared.assign(kem.begin(), kem.end());
        shared.insert(shared.end(), x.begin(), x.end());
    } else {
        shared = *x25519(mine.x25519Private, clientPub);
    }

    Bytes sh;
    Writer w(sh);
    w.u16(0x0303);
    w.bytes(base::randomBytes(32));
    size_t s = w.begin(1);
    w.bytes(sid);
    w.end(s);
    w.u16(kAes128Gcm);
    w.u8(0);
    size_t e = w.begin(2);
    // The supported_versions extension is what selects TLS 1.3 (0x0304); the version field at the
    // front of the message stays at 0x0303.
    w.u16(0x002b);
    w.u16(2);
    w.u16(0x0304);
    w.u16(0x0033);
    size_t k = w.begin(2);
    w.u16(group);
    size_t kk = w.begin(2);
    w.bytes(answer);
    w.end(kk);
    w.end(k);
    w.end(e);
    Bytes shMsg = message(2, sh);

    Transcript t;
    t.start(HashKind::Sha256);
    t.add(hello);
    t.add(shMsg);
    HashKind h = HashKind::Sha256;
    Bytes early = hkdfExtract(h, {}, Bytes(32, 0));
    Bytes hs = hkdfExtract(h, deriveSecret(h, early, "derived", digest(h, {})), shared);
    // This secret covers the ClientHello and ServerHello only, so it must be derived before any
    // later message joins the transcript.
    Bytes sHs = deriveSecret(h, hs, "s hs traffic", t.hash());

    Bytes flight;
    // EncryptedExtensions with an empty list: the body is just a two-byte length of zero.
    Bytes ee = message(8, Bytes{0, 0});
    t.add(ee);
    Bytes certBody;
    Writer cw(certBody);
    // An empty request context, then a list with one certificate that has no extensions of its
    // own.
    cw.u8(0);
    size_t list = cw.begin(3);
    size_t one = cw.begin(3);
    cw.bytes(cert);
    cw.end(one);
    cw.u16(0);
    cw.end(list);
    Bytes ccMsg = message(11, certBody);
    // The compressed form wraps the Certificate body without its 4-byte header, and states the
    // uncompressed length so that the client can check it. It replaces message 11 in the
    // transcript too, so both sides must hash the compressed bytes.
    if (alg != 0) {
        Bytes cc;
        Writer ccw(cc);
        ccw.u16(alg);
        ccw.u24(static_cast<uint32_t>(certBody.size()));
        size_t pk = ccw.begin(3);
        ccw.bytes(compress(alg, certBody));
        ccw.end(pk);
        ccMsg = message(25, cc);
    }
    t.add(ccMsg);

    // The signature covers 64 spaces, the context string, a zero byte and the transcript hash up
    // to the certificate message, so that hash has to be taken before CertificateVerify is added.
    Bytes content(64, 0x20);
    std::string label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    Bytes th = t.hash();
    content.insert(content.end(), th.begin(), th.end());
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, key);
    size_t sigLen = 0;
    // The first call only reports the largest possible size. An ECDSA signature is DER and varies
    // in length, so the buffer is cut to the real size after the second call.
    EVP_DigestSign(c, nullptr, &sigLen, content.data(), content.size());
    Bytes sig(sigLen);
    EVP_DigestSign(c, sig.data(), &sigLen, content.data(), content.size());
    sig.resize(sigLen);
    EVP_MD_CTX_free(c);
    EVP_PKEY_free(key);
    Bytes cv;
    Writer vw(cv);
    vw.u16(kEcdsaP256Sha256);
    size_t sv = vw.begin(2);
    vw.bytes(sig);
    vw.end(sv);
    Bytes cvMsg = message(15, cv);
    t.add(cvMsg);
    // The MAC is keyed from the server's handshake secret and covers everything through
    // CertificateVerify, but not the Finished message itself.
    Bytes fin = message(20, hmac(h, hkdfExpandLabel(h, sHs, "finished", {}, 32), t.hash()));

    RecordLayer out;
    out.write(ContentType::Handshake, shMsg, flight);
    // The ServerHello has to go out in the clear, since the client needs it to derive this key;
    // everything written after this line is sealed.
    out.setWriteKey(kAes128Gcm, sHs);
    Bytes enc = ee;
    // The remaining messages are joined before writing, so one record can hold several of them and
    // the client has to split them by their own lengths.
    for (const Bytes* m : {&ccMsg, &cvMsg, &fin}) enc.insert(enc.end(), m->begin(), m->end());
    out.write(ContentType::Handshake, enc, flight);
    return flight;
}

}  // namespace

// Each case answers a real hello with a certificate compressed by one algorithm. The last one uses
// zlib against a client that offered only brotli, and must fail with that exact error rather than
// decode.
TEST(CompressedCertificate, EachOfferedAlgorithmDecodes) {
    struct Case {
        std::string fingerprint;
        uint16_t alg;
        std::string error;  // empty: the handshake completes
    };
    std::vector<Case> cases = {
        {"chrome", 2, ""},   // brotli, Chrome's only offer
        {"firefox", 1, ""},  // zlib
        {"firefox", 3, ""},  // zstd
        {"chrome", 1, "tls: certificate compressed with an algorithm we did not offer"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fingerprint + " " + std::to_string(k.alg));
        Client c(Config{.ServerName = "localhost", .Hello = helloFor(k.fingerprint)});
        ASSERT_TRUE(c.build());
        Bytes hello = c.rawHello();
        c.sendHello();
        // Drops the ClientHello, which the test has already copied, so that output holds only what
        // feed() causes.
        c.output().clear();
        auto st = c.feed(serverFlight(hello, k.alg));
        if (k.error.empty()) {
            ASSERT_TRUE(st) << st.error().message();
            EXPECT_TRUE(c.handshakeDone());
            EXPECT_EQ(c.peerCertificates().size(), 1u);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), k.error);
        }
    }
}

// Uses a plain certificate (alg 0) so that only the key exchange differs from an ordinary
// handshake.
TEST(HybridGroup, AServerThatPicksX25519MlKem768Completes) {
    for (std::string fp : {"chrome", "firefox"}) {
        SCOPED_TRACE(fp);
        Client c(Config{.ServerName = "localhost", .Hello = helloFor(fp)});
        ASSERT_TRUE(c.build());
        Bytes hello = c.rawHello();
        c.sendHello();
        c.output().clear();
        auto st = c.feed(serverFlight(hello, 0, kX25519MlKem768));
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(c.handshakeDone());
        EXPECT_EQ(c.group(), kX25519MlKem768);
        // The first hello already carried a share for this group, so no second round is needed.
        EXPECT_FALSE(c.retried());
        // The client's Finished went out under its handshake key.
        EXPECT_FALSE(c.output().empty());
    }
}
