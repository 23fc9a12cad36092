// Published known answers for the primitives under the handshake, so every
// build (each platform's OpenSSL) is held to the same numbers.
#include "tls/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.hpp"

using namespace ovrin;
using namespace ovrin::tls;

namespace {

Bytes hex(std::string_view s) {
    return *base::hexDecode(s);
}

std::string hexOf(View b) {
    return base::hexEncode(b);
}

}  // namespace

TEST(Crypto, HkdfAndTheFirstSecretsOfTheSchedule) {
    // RFC 5869, test case 1.
    Bytes prk = hkdfExtract(HashKind::Sha256, hex("000102030405060708090a0b0c"), Bytes(22, 0x0b));
    EXPECT_EQ(hexOf(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    EXPECT_EQ(
        hexOf(hkdfExpand(HashKind::Sha256, prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // TLS 1.3 without a PSK: the early secret and the salt of the handshake secret.
    Bytes early = hkdfExtract(HashKind::Sha256, Bytes(32, 0), Bytes(32, 0));
    EXPECT_EQ(hexOf(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
    EXPECT_EQ(hexOf(deriveSecret(HashKind::Sha256, early, "derived", digest(HashKind::Sha256, {}))),
              "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

TEST(Crypto, X25519AndEd25519) {
    // RFC 7748, 6.1: both sides reach the same secret.
    Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    auto a = x25519(alice, hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    auto b = x25519(bob, hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hexOf(*a), shared);
    EXPECT_EQ(hexOf(*b), shared);

    // RFC 8032, 7.1 test 1: the empty message's signature verifies, a changed one does not.
    Bytes pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    Bytes sig = hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
        "f9b46bd25bf5f0595bbe24655141438e7a100b");
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(verifySignature(kEd25519, key, {}, sig));
    sig[0] ^= 1;
    EXPECT_FALSE(verifySignature(kEd25519, key, {}, sig));
    EVP_PKEY_free(key);
}

TEST(Crypto, AeadKnownAnswersAndTagCheck) {
    struct Case {
        uint16_t suite;
        const char *key, *iv, *aad, *plain, *sealedTail;
    };
    const std::string sunscreen =
        hexOf(base::asBytes("Ladies and Gentlemen of the class of '99: If I could offer you only "
                            "one tip for the future, sunscreen would be it."));
    const Case cases[] = {
        // The GCM test cases 1 and 2 (all-zero key and IV).
        {kAes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {kAes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "",
         "00000000000000000000000000000000",
         "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
        // RFC 8439, 2.8.2 (the tag covers the whole ciphertext).
        {kChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
         "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7", sunscreen.c_str(),
         "1ae10b594f09e26a7e902ecbd0600691"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite);
        Aead aead(c.suite, hex(c.key), hex(c.iv));
        Bytes sealed;
        aead.seal(0, hex(c.aad), hex(c.plain), sealed);
        EXPECT_TRUE(hexOf(sealed).ends_with(c.sealedTail)) << hexOf(sealed);
        Bytes plain;
        ASSERT_TRUE(aead.open(0, hex(c.aad), sealed, plain));
        EXPECT_EQ(hexOf(plain), c.plain);
        // Another sequence number is another nonce: the tag no longer matches.
        EXPECT_FALSE(aead.open(1, hex(c.aad), sealed, plain));
    }
}
