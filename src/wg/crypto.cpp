/*
 * Hashes, derives keys, agrees on secrets and encrypts by handing the work to OpenSSL and
 * libsodium. Fetched algorithms live in function-local statics, and the OpenSSL cipher contexts
 * are reused from message to message within a thread. Where a signature has no room for an error,
 * failed setup aborts the process; opening a message and key agreement report failure as false.
 * Transport messages go to one library or the other by size, with the same bytes on the wire
 * either way.
 */
#include "wg/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "base/thread.hpp"

namespace ovrin::wg {
namespace {

// A fetch searches the providers by name, so it runs once and the result is kept for the life of
// the process. C++ makes the static's initialisation thread-safe.
const EVP_MD* blake2s() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!md) std::abort();
    return md;
}

EVP_MAC* blake2sMac() {
    static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m) std::abort();
    return m;
}

const EVP_CIPHER* chacha() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) std::abort();
    return c;
}

// Naming the cipher here lets each message pass a null cipher and set just its key and nonce.
// Encryption and decryption have a context each because the direction is part of a context's
// state.
struct CipherCtx {
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    CipherCtx() {
        enc = EVP_CIPHER_CTX_new();
        dec = EVP_CIPHER_CTX_new();
        if (!enc || !dec || EVP_EncryptInit_ex2(enc, chacha(), nullptr, nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex2(dec, chacha(), nullptr, nullptr, nullptr) != 1)
            std::abort();
    }
    ~CipherCtx() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
};

// One pair per thread, freed when the thread ends.
CipherCtx& cipherCtx() {
    return base::perThread<CipherCtx>();
}

// Four zero bytes, then the counter with its low byte first: counter 0x0102 gives 00 00 00 00 02
// 01 00 00 00 00 00 00.
void nonceOf(uint64_t counter, uint8_t out[12]) {
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = uint8_t(counter >> (8 * i));
}

struct SodiumInit {
    SodiumInit() {
        if (sodium_init() < 0) std::abort();
    }
};
// Cheap to call before every libsodium operation, since the static runs the initialiser once even
// when threads race. sodium_init returns 1 if it was already done, so only a negative result is a
// failure.
void sodiumReady() {
    static SodiumInit once;
}

}  // namespace

// Chunks are absorbed back to back with no separator, so {"ab", "c"} and {"a", "bc"} hash alike.
Hash hash(Chunks chunks) {
    Hash out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex2(ctx, blake2s(), nullptr) != 1) std::abort();
    for (auto c : chunks) EVP_DigestUpdate(ctx, c.data(), c.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

Mac mac(std::span<const uint8_t> key, Chunks chunks) {
    Mac out{};
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
    size_t size = out.size();
    // The output length is mixed into BLAKE2's initial state, so it must be set before the key. A
    // 16-byte MAC is therefore not the first half of a 32-byte one.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) std::abort();
    for (auto c : chunks) EVP_MAC_update(ctx, c.data(), c.size());
    size_t n = 0;
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    return out;
}

Hash hmac(std::span<const uint8_t> key, Chunks chunks) {
    // HMAC over a 64-byte block; keys here are never longer than a block.
    uint8_t ipad[64], opad[64];
    std::memset(ipad, 0x36, sizeof ipad);
    std::memset(opad, 0x5c, sizeof opad);
    // Pad bytes past the end of the key keep 0x36 and 0x5c, which equals XOR with the zero padding
    // HMAC prescribes.
    for (size_t i = 0; i < key.size() && i < 64; ++i) {
        ipad[i] ^= key[i];
        opad[i] ^= key[i];
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex2(ctx, blake2s(), nullptr) != 1) std::abort();
    EVP_DigestUpdate(ctx, ipad, sizeof ipad);
    for (auto c : chunks) EVP_DigestUpdate(ctx, c.data(), c.size());
    Hash inner{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, inner.data(), &n);
    // The finished context is started afresh for the outer hash, which saves a second allocation.
    EVP_DigestInit_ex2(ctx, blake2s(), nullptr);
    EVP_DigestUpdate(ctx, opad, sizeof opad);
    EVP_DigestUpdate(ctx, inner.data(), inner.size());
    Hash out{};
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
    return out;
}

// t0 is extracted from the input under the chaining key, then each output is an HMAC under t0 of
// the previous output and a counter byte. Asking for out3 alone still computes t2, because t3
// depends on it. Results are stored last, so an output may be the same array as chainKey or input.
void kdf(std::span<const uint8_t> chainKey, std::span<const uint8_t> input, Key* out1, Key* out2,
         Key* out3) {
    Hash t0 = hmac(chainKey, {input});
    const uint8_t one = 1, two = 2, three = 3;
    Hash t1 = hmac(t0, {std::span(&one, 1)});
    Hash t2{}, t3{};
    if (out2 || out3) t2 = hmac(t0, {t1, std::span(&two, 1)});
    if (out3) t3 = hmac(t0, {t2, std::span(&three, 1)});
    if (out1) *out1 = t1;
    if (out2) *out2 = t2;
    if (out3) *out3 = t3;
    OPENSSL_cleanse(t0.data(), t0.size());
}

Key generatePrivate() {
    Key k{};
    if (RAND_bytes(k.data(), int(k.size())) != 1) std::abort();
    // X25519 clamping: the low three bits are cleared, making the scalar a multiple of 8, the top
    // bit is cleared and the one below it set. A last byte of 0xff becomes 0x7f, and 0x00 becomes
    // 0x40.
    k[0] &= 248;
    k[31] = (k[31] & 127) | 64;
    return k;
}

Key publicOf(const Key& priv) {
    Key out{};
    EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
    size_t n = out.size();
    if (!p || EVP_PKEY_get_raw_public_key(p, out.data(), &n) != 1) std::abort();
    EVP_PKEY_free(p);
    return out;
}

// The OpenSSL free functions accept null, so every failure falls through to the same cleanup. Use
// out only when the result is true.
bool dh(const Key& priv, const Key& pub, Key& out) {
    EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
    EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
    bool ok = false;
    if (a && b) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
        size_t n = out.size();
        ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, b) == 1 &&
             EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == out.size();
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
    // A low-order public key gives zero whatever the private key is, so such a secret would depend
    // on nothing private.
    if (ok && isZero(out)) ok = false;
    return ok;
}

// Below this size libsodium's fixed cost per message (about 250 ns here) beats
// OpenSSL's (about 550 ns); above it OpenSSL's wider code wins.
constexpr size_t kSmallMessage = 512;

void aeadSeal(const Key& key, uint64_t counter, std::span<const uint8_t> in,
              std::span<const uint8_t> ad, uint8_t* out) {
    uint8_t nonce[12];
    nonceOf(counter, nonce);
    if (in.size() < kSmallMessage) {
        sodiumReady();
        unsigned long long tagLen = 0;
        // The tag goes directly behind the ciphertext: 100 bytes in fill out[0..99] and put the
        // tag in out[100..115]. An empty message yields the tag alone.
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + in.size(), &tagLen, in.data(),
                                                           in.size(), ad.data(), ad.size(), nullptr,
                                                           nonce, key.data());
        return;
    }
    EVP_CIPHER_CTX* c = cipherCtx().enc;
    int n = 0;
    if (EVP_EncryptInit_ex2(c, nullptr, key.data(), nonce, nullptr) != 1) std::abort();
    // A null output pointer tells OpenSSL that these bytes are associated data, authenticated but
    // not encrypted. They must come before the message.
    if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
    if (!in.empty()) EVP_EncryptUpdate(c, out, &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(c, out + in.size(), &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + in.size());
}

bool aeadOpen(const Key& key, uint64_t counter, std::span<const uint8_t> in,
              std::span<const uint8_t> ad, uint8_t* out) {
    if (in.size() < kTagSize) return false;
    uint8_t nonce[12];
    nonceOf(counter, nonce);
    // The library is chosen by plaintext length, as in sealing: 527 bytes in leave 511 and go to
    // libsodium, 528 leave 512 and go to OpenSSL.
    size_t len = in.size() - kTagSize;
    if (len < kSmallMessage) {
        sodiumReady();
        return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                   out, nullptr, in.data(), len, in.data() + len, ad.data(), ad.size(), nonce,
                   key.data()) == 0;
    }
    EVP_CIPHER_CTX* c = cipherCtx().dec;
    uint8_t tag[kTagSize];
    // The control call that sets the tag takes a non-const pointer, hence a local copy.
    std::memcpy(tag, in.data() + len, kTagSize);
    int n = 0;
    if (EVP_DecryptInit_ex2(c, nullptr, key.data(), nonce, nullptr) != 1) return false;
    if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
    if (len) EVP_DecryptUpdate(c, out, &n, in.data(), int(len));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag);
    // The tag is checked only here, after the decrypted bytes were written to out. On false the
    // caller must discard them.
    return EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

// Combined mode appends the tag, so out needs in.size() + 16 bytes. The caller supplies the nonce
// and must not repeat it under the same key.
void xseal(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
           std::span<const uint8_t> ad, uint8_t* out) {
    sodiumReady();
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, in.data(), in.size(), ad.data(), ad.size(),
                                               nullptr, nonce.data(), key.data());
}

// No length check is needed here: libsodium itself rejects input shorter than a tag.
bool xopen(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
           std::span<const uint8_t> ad, uint8_t* out) {
    sodiumReady();
    unsigned long long n = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, in.data(), in.size(),
                                                      ad.data(), ad.size(), nonce.data(),
                                                      key.data()) == 0;
}

// Only the contents are compared in constant time; a difference in length returns at once.
bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Every byte is ORed in without an early exit, so the time taken does not show where a nonzero
// byte sits. An empty span counts as zero.
bool isZero(std::span<const uint8_t> a) {
    uint8_t acc = 0;
    for (uint8_t v : a) acc |= v;
    return acc == 0;
}

// Unlike a plain memset, this is not removed by the optimiser when the buffer is never read again.
void wipe(std::span<uint8_t> a) {
    OPENSSL_cleanse(a.data(), a.size());
}

}  // namespace ovrin::wg
