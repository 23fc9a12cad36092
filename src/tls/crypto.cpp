/*
 * Supplies the cryptography of a TLS 1.3 client on top of OpenSSL: transcript hash, HKDF key
 * schedule, record encryption, key agreement and signature checks. makeShare() creates the key
 * pair for a group and agree() combines it with the peer's share into the secret that the HKDF
 * functions can turn into traffic keys, which Aead then uses with a per-record sequence number.
 * Transcript must be told the hash with start() once the suite is known; messages added earlier
 * are held until then. Fetched algorithms are shared for the life of the process, while
 * key-generation contexts belong to one thread.
 */
#include "tls/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/encoding.hpp"
#include "base/thread.hpp"

namespace ovrin::tls {

using base::Result;
using base::Status;

size_t hashLen(HashKind h) {
    return h == HashKind::Sha256 ? 32 : 48;
}
// Algorithms are fetched once: an implicit fetch on every use costs more
// than many of the operations themselves.
const EVP_MD* evpMd(HashKind h) {
    // Initialised on first use, which C++ makes safe across threads, and deliberately kept for the
    // whole process, so callers must not free the result.
    static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static const EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    return h == HashKind::Sha256 ? sha256 : sha384;
}
Bytes digest(HashKind h, View data) {
    Bytes out(hashLen(h));
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, evpMd(h), nullptr);
    return out;
}

Transcript::Transcript() = default;
Transcript::~Transcript() {
    EVP_MD_CTX_free(ctx_);
}
// The hash depends on the suite the server picks, so the messages before that choice wait in
// pending_ and are hashed here in one go. Calling it again discards what has been hashed so far.
void Transcript::start(HashKind h) {
    kind_ = h;
    EVP_MD_CTX_free(ctx_);
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, evpMd(h), nullptr);
    EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
    pending_.clear();
    pending_.shrink_to_fit();
}
void Transcript::add(View msg) {
    if (ctx_)
        EVP_DigestUpdate(ctx_, msg.data(), msg.size());
    else
        pending_.insert(pending_.end(), msg.begin(), msg.end());
}
Bytes Transcript::hash() const {
    if (!ctx_) return digest(kind_, pending_);
    // Finalising ends a digest context, so a copy is finalised and the running hash can take
    // further messages.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(c, ctx_);
    Bytes out(hashLen(kind_));
    unsigned n = 0;
    EVP_DigestFinal_ex(c, out.data(), &n);
    EVP_MD_CTX_free(c);
    return out;
}
// After a HelloRetryRequest, TLS 1.3 replaces the first ClientHello in the transcript with a
// synthetic message of type 254 holding its hash. With SHA-256 that is 254, 0, 0, 32 and then the
// 32 hash bytes. Call it after start() and before the retry request is added, since everything
// hashed so far is folded in.
void Transcript::replaceWithMessageHash() {
    Bytes h = hash();
    Bytes msg{254, 0, 0, static_cast<uint8_t>(h.size())};
    msg.insert(msg.end(), h.begin(), h.end());
    EVP_MD_CTX_free(ctx_);
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, evpMd(kind_), nullptr);
    EVP_DigestUpdate(ctx_, msg.data(), msg.size());
}

Bytes hmac(HashKind h, View key, View data) {
    // RFC 2104 over the fetched digest.
    size_t block = h == HashKind::Sha256 ? 64 : 128;
    // Zero-filled because HMAC pads a short key with zeros to the block size: a 32-byte key under
    // SHA-256 is followed by 32 zero bytes. A key longer than the block is replaced by its digest
    // first.
    Bytes k(block, 0);
    if (key.size() > block) {
        Bytes d = digest(h, key);
        std::copy(d.begin(), d.end(), k.begin());
    } else {
        std::copy(key.begin(), key.end(), k.begin());
    }
    Bytes pad(block);
    for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    Bytes inner(hashLen(h)), out(hashLen(h));
    EVP_DigestInit_ex(c, evpMd(h), nullptr);
    EVP_DigestUpdate(c, pad.data(), block);
    EVP_DigestUpdate(c, data.data(), data.size());
    EVP_DigestFinal_ex(c, inner.data(), nullptr);
    for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
    // Initialising again resets the context, so one allocation serves both the inner and the outer
    // hash.
    EVP_DigestInit_ex(c, evpMd(h), nullptr);
    EVP_DigestUpdate(c, pad.data(), block);
    EVP_DigestUpdate(c, inner.data(), inner.size());
    EVP_DigestFinal_ex(c, out.data(), nullptr);
    EVP_MD_CTX_free(c);
    OPENSSL_cleanse(k.data(), k.size());
    // The pad is the key XORed with a constant and reveals as much as the key itself, so both are
    // wiped.
    OPENSSL_cleanse(pad.data(), pad.size());
    return out;
}

Bytes hkdfExtract(HashKind h, View salt, View ikm) {
    Bytes zero(hashLen(h), 0);
    // HKDF defines a missing salt as one hash length of zeros. The view points into `zero`, which
    // lives until the call returns.
    if (salt.empty()) salt = zero;
    return hmac(h, salt, ikm);
}

Bytes hkdfExpand(HashKind h, View prk, View info, size_t len) {
    Bytes out;
    Bytes t;
    // Each block is the HMAC of the previous block, the info and a counter starting at 1. Asking
    // for 48 bytes with SHA-256 makes two blocks, 64 bytes, cut to 48 below. The one-byte counter
    // limits len to 255 blocks, the maximum HKDF allows.
    for (uint8_t i = 1; out.size() < len; ++i) {
        Bytes in = t;
        in.insert(in.end(), info.begin(), info.end());
        in.push_back(i);
        t = hmac(h, prk, in);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(len);
    return out;
}

Bytes hkdfExpandLabel(HashKind h, View secret, std::string_view label, View context, size_t len) {
    // The info is the HkdfLabel structure: two bytes of output length, then label and context,
    // each behind a one-byte length. For label "key", no context and len 16 it is 00 10, 09,
    // "tls13 key", 00; the 9 counts the six-byte prefix too.
    Bytes info;
    Writer w(info);
    w.u16(static_cast<uint16_t>(len));
    size_t l = w.begin(1);
    w.bytes(base::asBytes("tls13 "));
    w.bytes(base::asBytes(label));
    w.end(l);
    size_t c = w.begin(1);
    w.bytes(context);
    w.end(c);
    return hkdfExpand(h, secret, info, len);
}

Bytes deriveSecret(HashKind h, View secret, std::string_view label, View transcriptHash) {
    // The context is a finished transcript hash, not the messages, and the secret is as long as
    // the hash output.
    return hkdfExpandLabel(h, secret, label, transcriptHash, hashLen(h));
}

bool isTls13Suite(uint16_t s) {
    return s == kAes128Gcm || s == kAes256Gcm || s == kChaCha20Poly1305;
}
HashKind suiteHash(uint16_t s) {
    // Any value other than the AES-256 suite gets SHA-256, unknown ones included, so a suite from
    // the peer has to pass isTls13Suite() first. The key length and cipher lookups fall back in
    // the same way.
    return s == kAes256Gcm ? HashKind::Sha384 : HashKind::Sha256;
}
size_t suiteKeyLen(uint16_t s) {
    return s == kAes128Gcm ? 16 : 32;
}

namespace {
const EVP_CIPHER* suiteCipher(uint16_t s) {
    switch (s) {
        case kAes128Gcm: {
            static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
            return c;
        }
        case kAes256Gcm: {
            static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
            return c;
        }
        default: {
            static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
            return c;
        }
    }
}
}  // namespace

Aead::Aead(uint16_t suite, View key, View iv) {
    // The lengths of iv and key are not checked here: iv must cover iv_ and key must be
    // suiteKeyLen() bytes.
    std::memcpy(iv_.data(), iv.data(), iv_.size());
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    // Cipher and key are set once. seal() and open() later pass null for both and change just the
    // nonce, which spares the key setup on every record.
    EVP_EncryptInit_ex(enc_, suiteCipher(suite), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec_, suiteCipher(suite), nullptr, key.data(), nullptr);
}
Aead::~Aead() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}
void Aead::nonce(uint64_t seq, uint8_t out[12]) const {
    std::memcpy(out, iv_.data(), 12);
    // XORs the sequence number, big-endian, into the last eight bytes of the IV. For seq 258
    // (0x0102) byte 10 is XORed with 1 and byte 11 with 2. A number must not be used twice for
    // sealing under one key, since a repeated nonce breaks these ciphers.
    for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
}
void Aead::seal(uint64_t seq, View aad, View plain, Bytes& out) {
    uint8_t n[12];
    nonce(seq, n);
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, n);
    int len = 0;
    EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    size_t at = out.size();
    // Appends to what `out` already holds. The resize may move the buffer, so `plain` must not
    // point into `out`; sealInPlace() serves that case.
    out.resize(at + plain.size() + kTagLen);
    EVP_EncryptUpdate(enc_, out.data() + at, &len, plain.data(), static_cast<int>(plain.size()));
    int fin = 0;
    EVP_EncryptFinal_ex(enc_, out.data() + at + len, &fin);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + at + plain.size());
}
// Encrypts the bytes of `out` from `at` onwards over themselves and appends the tag. `aad` may
// point to a header at the front of `out`, because it is read before the buffer grows.
void Aead::sealInPlace(uint64_t seq, View aad, Bytes& out, size_t at) {
    uint8_t n[12];
    nonce(seq, n);
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, n);
    int len = 0;
    EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    size_t plain = out.size() - at;
    EVP_EncryptUpdate(enc_, out.data() + at, &len, out.data() + at, static_cast<int>(plain));
    int fin = 0;
    EVP_EncryptFinal_ex(enc_, out.data() + at + len, &fin);
    out.resize(out.size() + kTagLen);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + at + plain);
}
bool Aead::open(uint64_t seq, View aad, View sealed, Bytes& out) {
    // Without this check the subtraction below would wrap around to a huge length.
    if (sealed.size() < kTagLen) return false;
    uint8_t n[12];
    nonce(seq, n);
    size_t clen = sealed.size() - kTagLen;
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, n);
    int len = 0;
    EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    // Unlike seal(), this replaces the contents of `out`.
    out.resize(clen);
    EVP_DecryptUpdate(dec_, out.data(), &len, sealed.data(), static_cast<int>(clen));
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagLen,
                        const_cast<uint8_t*>(sealed.data() + clen));
    int fin = 0;
    // The tag is verified here, after the plaintext was written, so on false the contents of `out`
    // are unauthenticated and must be discarded.
    return EVP_DecryptFinal_ex(dec_, out.data() + len, &fin) == 1;
}

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

const char* ecName(uint16_t g) {
    switch (g) {
        case kSecp256r1:
            return "P-256";
        case kSecp384r1:
            return "P-384";
        case kSecp521r1:
            return "P-521";
        default:
            return nullptr;
    }
}
const char* dhName(uint16_t g) {
    switch (g) {
        case kFfdhe2048:
            return "ffdhe2048";
        case kFfdhe3072:
            return "ffdhe3072";
        default:
            return nullptr;
    }
}

// A key-generation context per group and thread, set up once: finding the
// algorithm by name on every call costs more than making an X25519 key.
EVP_PKEY_CTX* keygenContext(uint16_t group) {
    struct Contexts {
        std::map<uint16_t, EVP_PKEY_CTX*> m;
        ~Contexts() {
            for (auto& [g, c] : m) EVP_PKEY_CTX_free(c);
        }
    };
    auto& cache = base::perThread<Contexts>();
    // The cache keeps ownership of the context, so callers use it without freeing it.
    if (auto it = cache.m.find(group); it != cache.m.end()) return it->second;
    const char* alg = group == kX25519 ? "X25519" : ecName(group) ? "EC" : "DH";
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    if (!c || EVP_PKEY_keygen_init(c) != 1) {
        // A context that could not be set up is not cached, so the next call tries again.
        EVP_PKEY_CTX_free(c);
        return nullptr;
    }
    // X25519 names its curve by itself, whereas the EC and DH algorithms need the group as a
    // parameter before they can generate a key.
    if (group != kX25519) {
        const char* name = ecName(group) ? ecName(group) : dhName(group);
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                           const_cast<char*>(name), 0),
                          OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(c, p) != 1) {
            EVP_PKEY_CTX_free(c);
            return nullptr;
        }
    }
    cache.m[group] = c;
    return c;
}

std::shared_ptr<EVP_PKEY> generate(uint16_t group) {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* c = keygenContext(group);
    if (c && EVP_PKEY_generate(c, &k) != 1) k = nullptr;
    // On failure the pointer holds null, which makeShare() tests for.
    return std::shared_ptr<EVP_PKEY>(k, PkeyFree{});
}

Bytes encodedPublic(EVP_PKEY* k, uint16_t group) {
    Bytes out;
    if (group == kX25519) {
        size_t n = 32;
        out.resize(n);
        EVP_PKEY_get_raw_public_key(k, out.data(), &n);
    } else if (ecName(group)) {
        unsigned char* p = nullptr;
        // Gives the uncompressed point: a byte 4, then X and Y, 65 bytes in all for P-256. OpenSSL
        // allocates it, hence the free below.
        size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
        out.assign(p, p + n);
        OPENSSL_free(p);
    } else {
        // FFDHE: the public value left-padded to the size of the prime.
        BIGNUM* y = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PUB_KEY, &y);
        // The size is that of the prime, 256 bytes for ffdhe2048, even when the value has leading
        // zeros.
        out.resize(static_cast<size_t>(EVP_PKEY_get_size(k)));
        BN_bn2binpad(y, out.data(), static_cast<int>(out.size()));
        BN_free(y);
    }
    return out;
}

// The peer's public key as an EVP_PKEY of the same kind as ours.
EVP_PKEY* peerKey(EVP_PKEY* ours, uint16_t group, View pub) {
    if (group == kX25519) {
        if (pub.size() != 32) return nullptr;
        return EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
    }
    EVP_PKEY* peer = nullptr;
    if (ecName(group)) {
        if (pub.empty() || pub[0] != 4) return nullptr;  // uncompressed points only
        peer = EVP_PKEY_new();
        // A new EVP_PKEY has no group, so it takes over ours. The peer's bytes are then read as a
        // point on our curve and rejected if they do not fit.
        if (EVP_PKEY_copy_parameters(peer, ours) != 1 ||
            EVP_PKEY_set1_encoded_public_key(peer, pub.data(), pub.size()) != 1) {
            EVP_PKEY_free(peer);
            return nullptr;
        }
        return peer;
    }
    // TLS 1.3 pads FFDHE shares to the size of the prime, so another length is malformed.
    if (static_cast<int>(pub.size()) != EVP_PKEY_get_size(ours)) return nullptr;
    peer = EVP_PKEY_new();
    if (EVP_PKEY_copy_parameters(peer, ours) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer, pub.data(), pub.size()) != 1) {
        EVP_PKEY_free(peer);
        return nullptr;
    }
    return peer;
}

// `pad` keeps leading zeros in a finite-field secret. OpenSSL strips them by default, while TLS
// 1.3 feeds the full prime length into the key schedule, so about one handshake in 256 would end
// with differing keys. The first EVP_PKEY_derive, with a null buffer, asks for the size and the
// second writes the secret.
Result<Bytes> derive(EVP_PKEY* ours, EVP_PKEY* peer, bool pad) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ours, nullptr);
    Bytes out;
    size_t n = 0;
    bool ok = c && EVP_PKEY_derive_init(c) == 1 && (!pad || EVP_PKEY_CTX_set_dh_pad(c, 1) == 1) &&
              EVP_PKEY_derive_set_peer(c, peer) == 1 && EVP_PKEY_derive(c, nullptr, &n) == 1;
    if (ok) {
        out.resize(n);
        ok = EVP_PKEY_derive(c, out.data(), &n) == 1;
        out.resize(n);
    }
    EVP_PKEY_CTX_free(c);
    if (!ok) return base::fail("tls: key agreement failed");
    // X25519 with a low-order point gives all zeros (RFC 7748 6.1).
    bool zero = true;
    // Runs for each group, not just X25519; an empty result also counts as zero and fails.
    for (uint8_t b : out) zero = zero && b == 0;
    if (zero) return base::fail("tls: key agreement failed");
    return out;
}

}  // namespace

bool canMakeShare(uint16_t g) {
    return g == kX25519 || g == kX25519MlKem768 || ecName(g) || dhName(g);
}

Result<KeyShare> makeShare(uint16_t group) {
    KeyShare s;
    s.group = group;
    uint16_t classical = group == kX25519MlKem768 ? kX25519 : group;
    // Has to come before generate(): keygenContext() treats an unknown group as DH and would look
    // up a null name.
    if (!canMakeShare(group)) return base::fail("tls: unsupported group");
    s.key = generate(classical);
    if (!s.key) return base::fail("tls: key generation failed");
    Bytes pub = encodedPublic(s.key.get(), classical);
    if (classical == kX25519) {
        size_t n = 32;
        // The raw private key is kept because the hybrid branch of agree() passes it to x25519()
        // as bytes.
        s.x25519Private.resize(n);
        EVP_PKEY_get_raw_private_key(s.key.get(), s.x25519Private.data(), &n);
    }
    if (group == kX25519MlKem768) {
        uint8_t seed[64];
        base::randomFill(seed);
        std::array<uint8_t, mlkem::kEncapsKeyLen> ek;
        s.mlkem = std::make_shared<mlkem::DecapsKey>();
        // ML-KEM key generation takes two independent 32-byte seeds, here the two halves of one
        // random fill. The private key can be rebuilt from them, so they are wiped afterwards.
        mlkem::keyGen(std::span<const uint8_t, 32>(seed, 32),
                      std::span<const uint8_t, 32>(seed + 32, 32), ek, *s.mlkem);
        OPENSSL_cleanse(seed, sizeof seed);
        // The hybrid share is the ML-KEM encapsulation key followed by the X25519 key: 1184 + 32 =
        // 1216 bytes.
        s.pub.assign(ek.begin(), ek.end());
        s.pub.insert(s.pub.end(), pub.begin(), pub.end());
    } else {
        s.pub = std::move(pub);
    }
    return s;
}

Result<Bytes> agree(const KeyShare& share, View peer) {
    if (share.group == kX25519MlKem768) {
        // The server answers with a ciphertext instead of a key, so its share is 1088 + 32 = 1120
        // bytes. The exact length makes the fixed slices below valid.
        if (peer.size() != mlkem::kCiphertextLen + 32) return base::fail("tls: bad key share");
        std::array<uint8_t, mlkem::kSharedLen> k;
        // ML-KEM turns a damaged ciphertext into an unrelated secret instead of an error, so such
        // a mismatch surfaces later, when the derived keys disagree.
        mlkem::decaps(*share.mlkem, peer.first<mlkem::kCiphertextLen>(), k);
        auto x = x25519(share.x25519Private, peer.subspan(mlkem::kCiphertextLen));
        if (!x) return x;
        // The order matters to both sides: the ML-KEM secret first, then the X25519 one, 64 bytes
        // together.
        Bytes out(k.begin(), k.end());
        out.insert(out.end(), x->begin(), x->end());
        return out;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> p(peerKey(share.key.get(), share.group, peer));
    if (!p) return base::fail("tls: bad key share");
    return derive(share.key.get(), p.get(), dhName(share.group) != nullptr);
}

Result<Bytes> x25519(View priv, View peerPub) {
    if (priv.size() != 32 || peerPub.size() != 32) return base::fail("tls: bad key share");
    std::unique_ptr<EVP_PKEY, PkeyFree> ours(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    std::unique_ptr<EVP_PKEY, PkeyFree> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
    if (!ours || !peer) return base::fail("tls: bad key share");
    return derive(ours.get(), peer.get(), false);
}

Status verifySignature(uint16_t scheme, EVP_PKEY* key, View msg, View sig) {
    // The scheme settles the digest, the padding and the required key type. The RSAE schemes need
    // an ordinary RSA key and the PSS ones a key restricted to PSS, which OpenSSL reports as a
    // separate type.
    const EVP_MD* md = nullptr;
    bool pss = false;
    int want = 0;  // the key type the scheme needs
    switch (scheme) {
        case kEcdsaP256Sha256:
            md = EVP_sha256();
            want = EVP_PKEY_EC;
            break;
        case kEcdsaP384Sha384:
            md = EVP_sha384();
            want = EVP_PKEY_EC;
            break;
        case kEcdsaP521Sha512:
            md = EVP_sha512();
            want = EVP_PKEY_EC;
            break;
        case kRsaPssRsaeSha256:
            md = EVP_sha256();
            pss = true;
            want = EVP_PKEY_RSA;
            break;
        case kRsaPssRsaeSha384:
            md = EVP_sha384();
            pss = true;
            want = EVP_PKEY_RSA;
            break;
        case kRsaPssRsaeSha512:
            md = EVP_sha512();
            pss = true;
            want = EVP_PKEY_RSA;
            break;
        case kRsaPssPssSha256:
            md = EVP_sha256();
            pss = true;
            want = EVP_PKEY_RSA_PSS;
            break;
        case kRsaPssPssSha384:
            md = EVP_sha384();
            pss = true;
            want = EVP_PKEY_RSA_PSS;
            break;
        case kRsaPssPssSha512:
            md = EVP_sha512();
            pss = true;
            want = EVP_PKEY_RSA_PSS;
            break;
        case kEd25519:
            // The digest stays null because Ed25519 hashes the message internally.
            want = EVP_PKEY_ED25519;
            break;
        default:
            // RSA PKCS #1 v1.5 schemes end here as well, since TLS 1.3 does not allow them in
            // CertificateVerify.
            return base::fail("tls: unsupported signature scheme");
    }
    // The scheme is chosen by the peer, so it is checked against the certificate's key before any
    // verification starts.
    if (EVP_PKEY_get_base_id(key) != want)
        return base::fail("tls: signature scheme does not match the certificate key");
    if (want == EVP_PKEY_EC) {
        // The curve is part of the scheme in TLS 1.3.
        char curve[32] = {};
        size_t n = 0;
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &n);
        // OpenSSL reports P-256 as prime256v1. If the name cannot be read, the buffer stays empty
        // and matches no scheme.
        std::string_view c(curve);
        bool match = (scheme == kEcdsaP256Sha256 && c == "prime256v1") ||
                     (scheme == kEcdsaP384Sha384 && c == "secp384r1") ||
                     (scheme == kEcdsaP521Sha512 && c == "secp521r1");
        if (!match) return base::fail("tls: signature scheme does not match the certificate key");
    }
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = nullptr;
    bool ok = EVP_DigestVerifyInit(c, &pc, md, nullptr, key) == 1;
    if (ok && pss) {
        // TLS 1.3 fixes the PSS salt at the digest length, 32 bytes for SHA-256. `pc` belongs to
        // the digest context and is freed with it.
        ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    // Ed25519 works only through this one-shot call, not through separate updates, so the other
    // schemes use it too.
    ok = ok && EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(c);
    if (!ok) return base::fail("tls: bad signature in CertificateVerify");
    return {};
}

}  // namespace ovrin::tls
