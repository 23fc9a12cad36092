// The primitives the server needs, over OpenSSL's libcrypto: SHA-2 digests,
// HMAC and HKDF (RFC 5869, with the TLS 1.3 label form), X25519, Ed25519 and
// the three TLS 1.3 AEADs.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace ovrin::reality {

using base::Bytes;
using Key32 = std::array<uint8_t, 32>;

enum class Hash { Sha256, Sha384, Sha512 };
size_t hashSize(Hash h);

Bytes digest(Hash h, std::span<const uint8_t> data);
Bytes hmac(Hash h, std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes hkdfExtract(Hash h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Bytes hkdfExpand(Hash h, std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t n);
// HKDF-Expand-Label of TLS 1.3 ("tls13 " + label).
Bytes expandLabel(Hash h, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t n);

// X25519 key pairs; dh fails for an unusable peer key (an all-zero result).
struct X25519 {
    Key32 priv{};
    Key32 pub{};
    static X25519 generate();
    static std::optional<X25519> fromPrivate(std::span<const uint8_t> priv);
    std::optional<Key32> dh(std::span<const uint8_t> peer) const;
};

// An Ed25519 key pair held by OpenSSL.
class Ed25519 {
  public:
    static Ed25519 generate();
    Ed25519(Ed25519&&) noexcept;
    Ed25519& operator=(Ed25519&&) noexcept;
    ~Ed25519();
    const Key32& pub() const { return pub_; }
    std::array<uint8_t, 64> sign(std::span<const uint8_t> msg) const;
    void* pkey() const { return pkey_; }  // EVP_PKEY*

  private:
    Ed25519() = default;
    void* pkey_ = nullptr;
    Key32 pub_{};
};

// The AEADs of the TLS 1.3 suites, plus AES-256-GCM for the session id seal.
enum class Cipher { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };
size_t keySize(Cipher c);
inline constexpr size_t kTagSize = 16;

// One AEAD key with its cipher contexts kept, so a record costs no key set-up.
class Aead {
  public:
    Aead(Cipher c, std::span<const uint8_t> key);
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;
    // Appends ciphertext and tag to out; the plaintext may come in pieces.
    void seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
              std::initializer_list<std::span<const uint8_t>> plain, Bytes& out);
    // in = ciphertext || tag; nullopt when the tag does not match.
    std::optional<Bytes> open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> in);

  private:
    void* enc_;  // EVP_CIPHER_CTX*
    void* dec_;
};

// One-shot forms of the above.
void seal(Cipher c, std::span<const uint8_t> key, std::span<const uint8_t, 12> nonce,
          std::span<const uint8_t> aad, std::span<const uint8_t> plain, Bytes& out);
// in = ciphertext || tag; nullopt when the tag does not match.
std::optional<Bytes> open(Cipher c, std::span<const uint8_t> key,
                          std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> in);

}  // namespace ovrin::reality
