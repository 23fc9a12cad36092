// ML-KEM-768 known answers. The vectors come from an independent
// implementation (the npm package @noble/post-quantum, run once): for seeds
// d || z and messages m made of counting bytes from `base`, the SHA-256 of the
// encapsulation key, decapsulation key and ciphertext, the shared key, and
// the implicit-rejection key for the ciphertext with bit 0 of byte 5 flipped.
#include "tls/mlkem.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "tls/crypto.hpp"

using namespace ovrin;
using namespace ovrin::tls;

namespace {

std::string sha256(std::span<const uint8_t> b) {
    uint8_t out[32];
    unsigned n = 0;
    EVP_Digest(b.data(), b.size(), out, &n, EVP_sha256(), nullptr);
    return base::hexEncode(std::span(out, n));
}

std::array<uint8_t, 96> counting(int base) {
    std::array<uint8_t, 96> b;
    for (int i = 0; i < 96; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(base + i);
    return b;
}

}  // namespace

TEST(MlKem, KnownAnswers) {
    struct Vector {
        int base;
        const char *ek, *dk, *ct, *key, *reject;
    };
    const Vector vectors[] = {
        {0, "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9",
         "dac268bde6a8dd238e9887117d6b664e7a7a9350ad6b7c08a948e504809572a5",
         "dbf4e9aa48b078ad46ec1c9c47bda8c2d2fec9d0e7a21bd48d2238a2abedb856",
         "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1",
         "dfcc47a2bb98e31150b86a5b1eace5abbf6c1039acd07e964fcdd8e8f9ba23ff"},
        {100, "30046f3a16894a58548cb89209dbf8578f05c8c69919bb7446cb5489b14f2689",
         "4bd71dc11e7364b84fff2c5cc27bf4e1332000a684fa831f5a97b1ed1323872c",
         "f7461e67278b9d14b6e5b676913a390f7839d22e1b1a8abb9bf9d9b1bb748e38",
         "0bfa3a3a2f049a8fd2dcca6cbc67b6e7d0e982911298cb8f63dcb1084c2d3355",
         "b848ea1d9a15137d577330b590c8a76491dcf599c90301cea6b89e3f3a5beb32"},
        {200, "f661bc3e1fea58fff78e27e8fe7ae6b1f20a239395bac34f4aafa13b80374f22",
         "f2b60dab421c3b8edc104d44543f8d5c241463a5047e9fab1807a325a5c6495b",
         "0d285bfad990b8e26872397e7480c42ab6ec1e6f759238b85c2b597cfde821b6",
         "07cf240cbe4c4499357a8b88164cf64aa53aea2368773224c9314a492b4fffa2",
         "bc3a45948a572dee65a4a54efec95ba21196fa70010d4a4aca726d7dece09a04"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.base);
        auto seed = counting(v.base);
        std::array<uint8_t, mlkem::kEncapsKeyLen> ek;
        mlkem::DecapsKey dk;
        mlkem::keyGen(std::span<const uint8_t, 32>(seed.data(), 32),
                      std::span<const uint8_t, 32>(seed.data() + 32, 32), ek, dk);
        EXPECT_EQ(sha256(ek), v.ek);
        EXPECT_EQ(sha256(dk.bytes), v.dk);

        std::array<uint8_t, mlkem::kCiphertextLen> ct;
        std::array<uint8_t, 32> key, back;
        ASSERT_TRUE(mlkem::encaps(ek, std::span<const uint8_t, 32>(seed.data() + 64, 32), ct, key));
        EXPECT_EQ(sha256(ct), v.ct);
        EXPECT_EQ(base::hexEncode(key), v.key);
        mlkem::decaps(dk, ct, back);
        EXPECT_EQ(back, key);

        ct[5] ^= 1;
        mlkem::decaps(dk, ct, back);
        EXPECT_EQ(base::hexEncode(back), v.reject);
    }
}

TEST(MlKem, EncapsRefusesAnUnreducedKey) {
    auto seed = counting(7);
    std::array<uint8_t, mlkem::kEncapsKeyLen> ek;
    mlkem::DecapsKey dk;
    mlkem::keyGen(std::span<const uint8_t, 32>(seed.data(), 32),
                  std::span<const uint8_t, 32>(seed.data() + 32, 32), ek, dk);
    std::array<uint8_t, mlkem::kCiphertextLen> ct;
    std::array<uint8_t, 32> key;
    std::span<const uint8_t, 32> m(seed.data() + 64, 32);
    EXPECT_TRUE(mlkem::encaps(ek, m, ct, key));
    // The first coefficient set to 4095, above q.
    ek[0] = 0xff;
    ek[1] |= 0x0f;
    EXPECT_FALSE(mlkem::encaps(ek, m, ct, key));
    EXPECT_FALSE(mlkem::encaps(std::span(ek).first(100), m, ct, key));
}

TEST(MlKem, HybridShareAgreesWithAServerSide) {
    // The server's side of X25519MLKEM768: encapsulate to the ML-KEM half,
    // X25519 with the other; the secret is the ML-KEM key, then X25519's.
    auto share = makeShare(kX25519MlKem768);
    ASSERT_TRUE(share);
    ASSERT_EQ(share->pub.size(), mlkem::kEncapsKeyLen + 32);
    auto server = makeShare(kX25519);
    ASSERT_TRUE(server);
    auto m = counting(9);
    std::array<uint8_t, mlkem::kCiphertextLen> ct;
    std::array<uint8_t, 32> key;
    ASSERT_TRUE(mlkem::encaps(std::span(share->pub).first(mlkem::kEncapsKeyLen),
                              std::span<const uint8_t, 32>(m.data(), 32), ct, key));
    auto x = x25519(server->x25519Private, std::span(share->pub).last(32));
    ASSERT_TRUE(x);
    Bytes answer(ct.begin(), ct.end());
    answer.insert(answer.end(), server->pub.begin(), server->pub.end());
    auto secret = agree(*share, answer);
    ASSERT_TRUE(secret);
    Bytes want(key.begin(), key.end());
    want.insert(want.end(), x->begin(), x->end());
    EXPECT_EQ(*secret, want);
    EXPECT_FALSE(agree(*share, std::span(answer).first(100)));
}
