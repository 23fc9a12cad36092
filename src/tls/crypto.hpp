// The primitives the handshake is built from, over OpenSSL's libcrypto:
// transcript hashes, HKDF with TLS 1.3 labels, the three record AEADs, the
// key-exchange groups and signature checks.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "tls/bytes.hpp"
#include "tls/mlkem.hpp"

namespace ovrin::tls {

enum class HashKind { Sha256, Sha384 };
size_t hashLen(HashKind h);
const EVP_MD* evpMd(HashKind h);
Bytes digest(HashKind h, View data);

// A running hash of the handshake messages.
class Transcript {
  public:
    Transcript();
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;
    // Fixes the hash; messages given before are replayed into it.
    void start(HashKind h);
    void add(View msg);
    Bytes hash() const;
    HashKind kind() const { return kind_; }
    // RFC 8446 4.4.1: after a HelloRetryRequest the first ClientHello is
    // replaced by a synthetic message_hash message.
    void replaceWithMessageHash();

  private:
    EVP_MD_CTX* ctx_ = nullptr;
    HashKind kind_ = HashKind::Sha256;
    Bytes pending_;  // before the suite is known
};

Bytes hmac(HashKind h, View key, View data);
Bytes hkdfExtract(HashKind h, View salt, View ikm);
Bytes hkdfExpand(HashKind h, View prk, View info, size_t len);
Bytes hkdfExpandLabel(HashKind h, View secret, std::string_view label, View context, size_t len);
Bytes deriveSecret(HashKind h, View secret, std::string_view label, View transcriptHash);

// Cipher suites of TLS 1.3.
inline constexpr uint16_t kAes128Gcm = 0x1301;
inline constexpr uint16_t kAes256Gcm = 0x1302;
inline constexpr uint16_t kChaCha20Poly1305 = 0x1303;
bool isTls13Suite(uint16_t suite);
HashKind suiteHash(uint16_t suite);
size_t suiteKeyLen(uint16_t suite);

// One direction's record protection: the key stays loaded, the nonce is the
// IV xored with the sequence number.
class Aead {
  public:
    Aead(uint16_t suite, View key, View iv);
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;
    // Appends ciphertext and tag of `plain` to `out`.
    void seal(uint64_t seq, View aad, View plain, Bytes& out);
    // Encrypts out[at, end) in place and appends the tag.
    void sealInPlace(uint64_t seq, View aad, Bytes& out, size_t at);
    // Decrypts `sealed` (ciphertext + tag) in place of `out`; false when the
    // tag does not match.
    bool open(uint64_t seq, View aad, View sealed, Bytes& out);
    static constexpr size_t kTagLen = 16;

  private:
    void nonce(uint64_t seq, uint8_t out[12]) const;
    EVP_CIPHER_CTX* enc_ = nullptr;
    EVP_CIPHER_CTX* dec_ = nullptr;
    std::array<uint8_t, 12> iv_{};
};

// Named groups.
inline constexpr uint16_t kSecp256r1 = 0x0017;
inline constexpr uint16_t kSecp384r1 = 0x0018;
inline constexpr uint16_t kSecp521r1 = 0x0019;
inline constexpr uint16_t kX25519 = 0x001d;
inline constexpr uint16_t kFfdhe2048 = 0x0100;
inline constexpr uint16_t kFfdhe3072 = 0x0101;
inline constexpr uint16_t kX25519MlKem768 = 0x11ec;

// A key share we offered: the public bytes on the wire and what is needed to
// finish the exchange.
struct KeyShare {
    uint16_t group = 0;
    Bytes pub;
    // The X25519 private key (alone or the hybrid's half), for callers that
    // derive their own secrets from it.
    Bytes x25519Private;
    std::shared_ptr<EVP_PKEY> key;  // the classical part
    std::shared_ptr<mlkem::DecapsKey> mlkem;
};
bool canMakeShare(uint16_t group);
base::Result<KeyShare> makeShare(uint16_t group);
// The shared secret with the server's share of the same group.
base::Result<Bytes> agree(const KeyShare& share, View peer);
// X25519 with raw keys.
base::Result<Bytes> x25519(View priv, View peerPub);

// Signature schemes.
inline constexpr uint16_t kEcdsaP256Sha256 = 0x0403;
inline constexpr uint16_t kEcdsaP384Sha384 = 0x0503;
inline constexpr uint16_t kEcdsaP521Sha512 = 0x0603;
inline constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kRsaPssPssSha512 = 0x080b;
// Checks `sig` over `msg` with the public key under `scheme`.
base::Status verifySignature(uint16_t scheme, EVP_PKEY* key, View msg, View sig);

}  // namespace ovrin::tls
