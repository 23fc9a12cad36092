/*
 * Wraps libcrypto's digests, HMAC, Ed25519 and AEAD ciphers in value-returning functions and
 * owning types, and derives HKDF from the HMAC here. The key schedule functions stack: expandLabel
 * builds an info block for hkdfExpand, which loops over hmac. X25519 arithmetic is passed on to
 * the wg functions. Failures split in two: input a peer can influence, such as a wrong key length
 * or a tag mismatch, comes back as nullopt, while a libcrypto call that fails aborts the process.
 */
#include "reality-server/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <memory>

#include "wg/crypto.hpp"

namespace ovrin::reality {

namespace {

const EVP_MD* md(Hash h) {
    switch (h) {
        case Hash::Sha256:
            return EVP_sha256();
        case Hash::Sha384:
            return EVP_sha384();
        case Hash::Sha512:
            return EVP_sha512();
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    std::abort();
}

const EVP_CIPHER* evp(Cipher c) {
    switch (c) {
        case Cipher::Aes128Gcm:
            return EVP_aes_128_gcm();
        case Cipher::Aes256Gcm:
            return EVP_aes_256_gcm();
        case Cipher::Chacha20Poly1305:
            return EVP_chacha20_poly1305();
    }
    std::abort();
}

// A libcrypto failure on valid inputs means the library is broken; nothing
// sound can go on.
void check(int ok) {
    if (ok != 1) std::abort();
}

}  // namespace

// Gives 32, 48 or 64 bytes; the functions below size their output buffers with it.
size_t hashSize(Hash h) {
    return static_cast<size_t>(EVP_MD_get_size(md(h)));
}

Bytes digest(Hash h, std::span<const uint8_t> data) {
    Bytes out(hashSize(h));
    unsigned n = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr));
    return out;
}

Bytes hmac(Hash h, std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Bytes out(hashSize(h));
    unsigned n = 0;
    // An empty span may hold a null pointer, so an empty key is passed as a pointer to this byte
    // with length 0.
    static const uint8_t none = 0;
    if (!HMAC(md(h), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(),
              data.size(), out.data(), &n))
        std::abort();
    return out;
}

// An absent salt stands for one hash length of zero bytes, as RFC 5869 defines it: 32 zeros for
// SHA-256.
Bytes hkdfExtract(Hash h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
    if (salt.empty()) {
        Bytes zero(hashSize(h));
        return hmac(h, zero, ikm);
    }
    return hmac(h, salt, ikm);
}

// Each block is the HMAC of the previous block, info and a counter starting at 1. For n = 40 with
// SHA-256, two rounds give 64 bytes and the resize cuts them to 40. The counter is one byte, so n
// must not exceed 255 hash lengths.
Bytes hkdfExpand(Hash h, std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t n) {
    Bytes out, t, block;
    for (uint8_t i = 1; out.size() < n; ++i) {
        block.assign(t.begin(), t.end());
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(i);
        t = hmac(h, prk, block);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(n);
    return out;
}

Bytes expandLabel(Hash h, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t n) {
    Bytes info;
    // The layout is a two-byte output length, then label and context, each behind a one-byte
    // length. Label "key" with n = 16 and no context gives 00 10, 09, "tls13 key", 00. The
    // prefixed label and the context must therefore each fit in 255 bytes.
    info.push_back(static_cast<uint8_t>(n >> 8));
    info.push_back(static_cast<uint8_t>(n));
    std::string full = "tls13 " + std::string(label);
    info.push_back(static_cast<uint8_t>(full.size()));
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(static_cast<uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return hkdfExpand(h, secret, info, n);
}

// X25519 is the WireGuard module's.
X25519 X25519::generate() {
    X25519 k;
    k.priv = wg::generatePrivate();
    k.pub = wg::publicOf(k.priv);
    return k;
}

std::optional<X25519> X25519::fromPrivate(std::span<const uint8_t> priv) {
    if (priv.size() != 32) return std::nullopt;
    X25519 k;
    std::copy(priv.begin(), priv.end(), k.priv.begin());
    k.pub = wg::publicOf(k.priv);
    return k;
}

std::optional<Key32> X25519::dh(std::span<const uint8_t> peer) const {
    if (peer.size() != 32) return std::nullopt;
    Key32 theirs{}, out{};
    std::copy(peer.begin(), peer.end(), theirs.begin());
    if (!wg::dh(priv, theirs, out)) return std::nullopt;
    return out;
}

Ed25519 Ed25519::generate() {
    Ed25519 k;
    k.pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!k.pkey_) std::abort();
    // On input n is the room in pub_, on output the length written.
    size_t n = 32;
    check(EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(k.pkey_), k.pub_.data(), &n));
    return k;
}

Ed25519::Ed25519(Ed25519&& o) noexcept : pkey_(o.pkey_), pub_(o.pub_) {
    // The source gives up the key, so only one destructor frees it.
    o.pkey_ = nullptr;
}

Ed25519& Ed25519::operator=(Ed25519&& o) noexcept {
    // After the swap the old key belongs to o, whose destructor frees it.
    std::swap(pkey_, o.pkey_);
    pub_ = o.pub_;
    return *this;
}

Ed25519::~Ed25519() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
}

std::array<uint8_t, 64> Ed25519::sign(std::span<const uint8_t> msg) const {
    std::array<uint8_t, 64> sig{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = sig.size();
    check(ctx != nullptr);
    // Ed25519 hashes internally, so the digest argument stays null and the message is signed in a
    // single call.
    check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)));
    check(EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size()));
    EVP_MD_CTX_free(ctx);
    return sig;
}

size_t keySize(Cipher c) {
    return c == Cipher::Aes128Gcm ? 16 : 32;
}

Aead::Aead(Cipher c, std::span<const uint8_t> key)
    : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    auto* e = static_cast<EVP_CIPHER_CTX*>(enc_);
    auto* d = static_cast<EVP_CIPHER_CTX*>(dec_);
    check(e && d && key.size() == keySize(c));
    // Only cipher and key are set here. Later calls pass just a nonce, and the null arguments
    // there keep this key.
    check(EVP_EncryptInit_ex(e, evp(c), nullptr, key.data(), nullptr));
    check(EVP_DecryptInit_ex(d, evp(c), nullptr, key.data(), nullptr));
}

Aead::~Aead() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

// Changes enc_, so calls to seal on one object must not overlap; open uses dec_ instead. A nonce
// must not repeat under the same key.
void Aead::seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                std::initializer_list<std::span<const uint8_t>> plain, Bytes& out) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(enc_);
    check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()));
    int n = 0;
    // A null output pointer marks the bytes as associated data, which has to go in before any
    // plaintext.
    if (!aad.empty())
        check(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())));
    size_t len = 0;
    for (auto p : plain) len += p.size();
    size_t at = out.size();
    // Sized once before w is taken, so the pointer stays valid. With 5 bytes in out and pieces of
    // 10 and 1, it grows to 32: ciphertext from 5, tag from 16.
    out.resize(at + len + kTagSize);
    uint8_t* w = out.data() + at;
    for (auto p : plain) {
        if (p.empty()) continue;
        check(EVP_EncryptUpdate(ctx, w, &n, p.data(), static_cast<int>(p.size())));
        w += n;
    }
    // Writes no ciphertext for these ciphers, but completes the tag that the next call reads.
    check(EVP_EncryptFinal_ex(ctx, w, &n));
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + at + len));
}

std::optional<Bytes> Aead::open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                                std::span<const uint8_t> in) {
    if (in.size() < kTagSize) return std::nullopt;
    size_t len = in.size() - kTagSize;
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(dec_);
    check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()));
    int n = 0;
    if (!aad.empty())
        check(EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())));
    Bytes out(len);
    if (len > 0) check(EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(len)));
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                              const_cast<uint8_t*>(in.data() + len)));
    // The tag is compared only here, so the plaintext in out is unauthenticated until this
    // succeeds and is dropped otherwise.
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &n) != 1) return std::nullopt;
    return out;
}

void seal(Cipher c, std::span<const uint8_t> key, std::span<const uint8_t, 12> nonce,
          std::span<const uint8_t> aad, std::span<const uint8_t> plain, Bytes& out) {
    Aead(c, key).seal(nonce, aad, {plain}, out);
}

std::optional<Bytes> open(Cipher c, std::span<const uint8_t> key,
                          std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> in) {
    return Aead(c, key).open(nonce, aad, in);
}

}  // namespace ovrin::reality
