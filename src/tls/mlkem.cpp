// ML-KEM-768 written from FIPS 203 (parameters k = 3, eta1 = eta2 = 2,
// du = 10, dv = 4). The hashes come from OpenSSL's SHA-3 family.
#include "tls/mlkem.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace ovrin::tls::mlkem {

namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // ByteEncode12 of one polynomial

using Poly = std::array<int16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

// 17^BitRev7(i) mod q.
constexpr std::array<int16_t, 128> kZetas = [] {
    std::array<int16_t, 128> z{};
    for (int i = 0; i < 128; ++i) {
        int rev = 0;
        for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
        int v = 1;
        for (int e = 0; e < rev; ++e) v = v * 17 % kQ;
        z[static_cast<size_t>(i)] = static_cast<int16_t>(v);
    }
    return z;
}();
// 17^(2 BitRev7(i) + 1) mod q, for the base-case products.
constexpr std::array<int16_t, 128> kGammas = [] {
    std::array<int16_t, 128> g{};
    for (int i = 0; i < 128; ++i) {
        int rev = 0;
        for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
        int v = 1;
        for (int e = 0; e < 2 * rev + 1; ++e) v = v * 17 % kQ;
        g[static_cast<size_t>(i)] = static_cast<int16_t>(v);
    }
    return g;
}();

// x mod q by Barrett reduction. Every caller's value lies in (-4096 q,
// 2^31 - 4096 q), so the bias makes it non-negative without changing it mod q.
int16_t reduce(int32_t x) {
    uint32_t u = static_cast<uint32_t>(x + kQ * 4096);
    uint32_t t = u - static_cast<uint32_t>((static_cast<uint64_t>(u) * 1290167) >> 32) * kQ;
    return static_cast<int16_t>(t >= static_cast<uint32_t>(kQ) ? t - kQ : t);
}

// a + b and a - b of two values in [0, q), back in [0, q).
int16_t addq(int16_t a, int16_t b) {
    int16_t r = static_cast<int16_t>(a + b);
    return r >= kQ ? static_cast<int16_t>(r - kQ) : r;
}
int16_t subq(int16_t a, int16_t b) {
    int16_t r = static_cast<int16_t>(a - b);
    return r < 0 ? static_cast<int16_t>(r + kQ) : r;
}

void ntt(Poly& f) {
    size_t i = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            int32_t zeta = kZetas[i++];
            for (int j = start; j < start + len; ++j) {
                int16_t t = reduce(zeta * f[static_cast<size_t>(j + len)]);
                f[static_cast<size_t>(j + len)] = subq(f[static_cast<size_t>(j)], t);
                f[static_cast<size_t>(j)] = addq(f[static_cast<size_t>(j)], t);
            }
        }
    }
}

void inverseNtt(Poly& f) {
    size_t i = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            int32_t zeta = kZetas[i--];
            for (int j = start; j < start + len; ++j) {
                int16_t t = f[static_cast<size_t>(j)];
                f[static_cast<size_t>(j)] = addq(t, f[static_cast<size_t>(j + len)]);
                f[static_cast<size_t>(j + len)] =
                    reduce(zeta * (f[static_cast<size_t>(j + len)] - t));
            }
        }
    }
    for (auto& c : f) c = reduce(c * 3303);  // 128^-1 mod q
}

// f * g in the NTT domain, added to acc.
void mulAdd(Poly& acc, const Poly& f, const Poly& g) {
    for (size_t i = 0; i < 128; ++i) {
        int32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
        int32_t c0 = reduce(a0 * b0 + reduce(a1 * b1) * kGammas[i]);
        int32_t c1 = reduce(a0 * b1 + a1 * b0);
        acc[2 * i] = reduce(acc[2 * i] + c0);
        acc[2 * i + 1] = reduce(acc[2 * i + 1] + c1);
    }
}

void hashInto(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out,
              size_t outLen) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
        EVP_DigestFinalXOF(c, out, outLen);
    else
        EVP_DigestFinal_ex(c, out, nullptr);
    EVP_MD_CTX_free(c);
}

// SampleNTT over SHAKE128(rho || j || i). The output is asked for in one
// piece; in the rare case it runs short, a longer prefix of the same stream
// is taken.
Poly sampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
    uint8_t idx[2] = {j, i};
    for (size_t len = 840;; len *= 2) {
        std::vector<uint8_t> buf(len);
        hashInto(EVP_shake128(), {rho, idx}, buf.data(), len);
        Poly a{};
        size_t n = 0;
        for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
            int d1 = buf[p] | ((buf[p + 1] & 0x0f) << 8);
            int d2 = (buf[p + 1] >> 4) | (buf[p + 2] << 4);
            if (d1 < kQ) a[n++] = static_cast<int16_t>(d1);
            if (d2 < kQ && n < kN) a[n++] = static_cast<int16_t>(d2);
        }
        if (n == kN) return a;
    }
}

// SamplePolyCBD with eta = 2 from PRF(s, b) = SHAKE256(s || b, 128 bytes).
Poly sampleCbd(std::span<const uint8_t, 32> s, uint8_t b) {
    uint8_t buf[128];
    uint8_t nb[1] = {b};
    hashInto(EVP_shake256(), {s, nb}, buf, sizeof buf);
    Poly f{};
    for (size_t i = 0; i < kN; ++i) {
        // Four bits per coefficient: two for x, two for y.
        uint8_t bits = static_cast<uint8_t>(buf[i / 2] >> (4 * (i % 2)));
        int x = (bits & 1) + ((bits >> 1) & 1);
        int y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
        f[i] = reduce(x - y);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return f;
}

void encode(const Poly& f, int d, uint8_t* out) {
    if (d == 12) {
        // Two coefficients in three bytes.
        for (size_t i = 0; i < kN; i += 2, out += 3) {
            uint16_t a = static_cast<uint16_t>(f[i]), b = static_cast<uint16_t>(f[i + 1]);
            out[0] = static_cast<uint8_t>(a);
            out[1] = static_cast<uint8_t>((a >> 8) | (b << 4));
            out[2] = static_cast<uint8_t>(b >> 4);
        }
        return;
    }
    std::memset(out, 0, static_cast<size_t>(32 * d));
    size_t bit = 0;
    for (int16_t c : f) {
        for (int b = 0; b < d; ++b, ++bit)
            if ((c >> b) & 1) out[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
}

Poly decode(const uint8_t* in, int d) {
    Poly f{};
    if (d == 12) {
        for (size_t i = 0; i < kN; i += 2, in += 3) {
            f[i] = static_cast<int16_t>((in[0] | ((in[1] & 0x0f) << 8)) % kQ);
            f[i + 1] = static_cast<int16_t>(((in[1] >> 4) | (in[2] << 4)) % kQ);
        }
        return f;
    }
    size_t bit = 0;
    for (auto& c : f) {
        int v = 0;
        for (int b = 0; b < d; ++b, ++bit) v |= ((in[bit / 8] >> (bit % 8)) & 1) << b;
        c = static_cast<int16_t>(d == 12 ? v % kQ : v);
    }
    return f;
}

int16_t compress(int16_t x, int d) {
    // round(2^d / q * x) mod 2^d, in integers.
    uint32_t v = ((static_cast<uint32_t>(x) << d) + kQ / 2) / kQ;
    return static_cast<int16_t>(v & ((1u << d) - 1));
}
int16_t decompress(int16_t y, int d) {
    uint32_t v = (static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d;
    return static_cast<int16_t>(v);
}

void matrix(std::span<const uint8_t, 32> rho, std::array<Vec, kK>& a) {
    for (uint8_t i = 0; i < kK; ++i)
        for (uint8_t j = 0; j < kK; ++j) a[i][j] = sampleNtt(rho, j, i);
}

void pkeEncrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, uint8_t* ct) {
    Vec t;
    for (size_t i = 0; i < kK; ++i) t[i] = decode(ek.data() + i * kPolyBytes, 12);
    std::span<const uint8_t, 32> rho(ek.data() + kK * kPolyBytes, 32);
    std::array<Vec, kK> a;
    matrix(rho, a);
    uint8_t n = 0;
    Vec y, e1;
    for (auto& p : y) p = sampleCbd(r, n++);
    for (auto& p : e1) p = sampleCbd(r, n++);
    Poly e2 = sampleCbd(r, n++);
    for (auto& p : y) ntt(p);
    for (size_t i = 0; i < kK; ++i) {
        Poly u{};
        for (size_t j = 0; j < kK; ++j) mulAdd(u, a[j][i], y[j]);
        inverseNtt(u);
        for (size_t c = 0; c < kN; ++c) u[c] = compress(reduce(u[c] + e1[i][c]), kDu);
        encode(u, kDu, ct + i * 32 * kDu);
    }
    Poly v{};
    for (size_t j = 0; j < kK; ++j) mulAdd(v, t[j], y[j]);
    inverseNtt(v);
    Poly mu = decode(m.data(), 1);
    for (size_t c = 0; c < kN; ++c)
        v[c] = compress(reduce(v[c] + e2[c] + decompress(mu[c], 1)), kDv);
    encode(v, kDv, ct + kK * 32 * kDu);
}

void pkeDecrypt(const uint8_t* dkPke, const uint8_t* ct, uint8_t m[32]) {
    Poly w{};
    for (size_t i = 0; i < kK; ++i) {
        Poly u = decode(ct + i * 32 * kDu, kDu);
        for (auto& c : u) c = decompress(c, kDu);
        ntt(u);
        Poly s = decode(dkPke + i * kPolyBytes, 12);
        mulAdd(w, s, u);
    }
    inverseNtt(w);
    Poly v = decode(ct + kK * 32 * kDu, kDv);
    for (size_t c = 0; c < kN; ++c) w[c] = compress(reduce(decompress(v[c], kDv) - w[c]), 1);
    encode(w, 1, m);
}

}  // namespace

void keyGen(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
            std::array<uint8_t, kEncapsKeyLen>& ek, DecapsKey& dk) {
    uint8_t g[64];
    uint8_t k[1] = {kK};
    hashInto(EVP_sha3_512(), {d, k}, g, sizeof g);
    std::span<const uint8_t, 32> rho(g, 32), sigma(g + 32, 32);
    std::array<Vec, kK> a;
    matrix(rho, a);
    uint8_t n = 0;
    Vec s, e;
    for (auto& p : s) p = sampleCbd(sigma, n++);
    for (auto& p : e) p = sampleCbd(sigma, n++);
    for (auto& p : s) ntt(p);
    for (auto& p : e) ntt(p);
    for (size_t i = 0; i < kK; ++i) {
        Poly t = e[i];
        for (size_t j = 0; j < kK; ++j) mulAdd(t, a[i][j], s[j]);
        encode(t, 12, ek.data() + i * kPolyBytes);
        encode(s[i], 12, dk.bytes.data() + i * kPolyBytes);
    }
    std::memcpy(ek.data() + kK * kPolyBytes, rho.data(), 32);
    uint8_t* p = dk.bytes.data() + kK * kPolyBytes;
    std::memcpy(p, ek.data(), kEncapsKeyLen);
    hashInto(EVP_sha3_256(), {ek}, p + kEncapsKeyLen, 32);
    std::memcpy(p + kEncapsKeyLen + 32, z.data(), 32);
    OPENSSL_cleanse(g, sizeof g);
    for (auto& q : s) OPENSSL_cleanse(q.data(), sizeof q);
}

bool encaps(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
            std::array<uint8_t, kCiphertextLen>& ct, std::array<uint8_t, kSharedLen>& key) {
    if (ek.size() != kEncapsKeyLen) return false;
    // Modulus check: every coefficient of t must already be reduced.
    for (size_t i = 0; i < kK; ++i) {
        uint8_t again[kPolyBytes];
        encode(decode(ek.data() + i * kPolyBytes, 12), 12, again);
        if (std::memcmp(again, ek.data() + i * kPolyBytes, kPolyBytes) != 0) return false;
    }
    uint8_t h[32], g[64];
    hashInto(EVP_sha3_256(), {ek}, h, sizeof h);
    hashInto(EVP_sha3_512(), {m, h}, g, sizeof g);
    std::memcpy(key.data(), g, 32);
    pkeEncrypt(ek, m, std::span<const uint8_t, 32>(g + 32, 32), ct.data());
    OPENSSL_cleanse(g, sizeof g);
    return true;
}

void decaps(const DecapsKey& dk, std::span<const uint8_t, kCiphertextLen> ct,
            std::array<uint8_t, kSharedLen>& key) {
    const uint8_t* dkPke = dk.bytes.data();
    std::span<const uint8_t> ek(dk.bytes.data() + kK * kPolyBytes, kEncapsKeyLen);
    const uint8_t* h = ek.data() + kEncapsKeyLen;
    std::span<const uint8_t, 32> z(h + 32, 32);
    uint8_t m[32], g[64], reject[32];
    pkeDecrypt(dkPke, ct.data(), m);
    hashInto(EVP_sha3_512(), {std::span<const uint8_t>(m), std::span<const uint8_t>(h, 32)}, g,
             sizeof g);
    hashInto(EVP_shake256(), {z, ct}, reject, sizeof reject);
    std::array<uint8_t, kCiphertextLen> again;
    pkeEncrypt(ek, std::span<const uint8_t, 32>(m, 32), std::span<const uint8_t, 32>(g + 32, 32),
               again.data());
    // Constant-time choice between the derived and the rejection key.
    uint8_t diff = CRYPTO_memcmp(again.data(), ct.data(), kCiphertextLen) != 0 ? 0xff : 0;
    for (size_t i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>((g[i] & ~diff) | (reject[i] & diff));
    OPENSSL_cleanse(m, sizeof m);
    OPENSSL_cleanse(g, sizeof g);
}

}  // namespace ovrin::tls::mlkem
