// The primitives of the WireGuard handshake and transport: BLAKE2s hashing and
// keyed MACs, HMAC-BLAKE2s key derivation, X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305. Thin wrappers over OpenSSL and libsodium; no state is kept
// between calls except per-thread cipher contexts.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ovrin::wg {

using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Bytes16 = std::array<uint8_t, 16>;

inline constexpr size_t kTagSize = 16;

using Chunks = std::initializer_list<std::span<const uint8_t>>;

// BLAKE2s-256 over the concatenation of the chunks.
Hash hash(Chunks chunks);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2 and cookies); key 16..32 bytes.
Mac mac(std::span<const uint8_t> key, Chunks chunks);
// HMAC-BLAKE2s-256.
Hash hmac(std::span<const uint8_t> key, Chunks chunks);
// The HKDF-like chain of the protocol: n outputs (1..3) from chaining key and input.
void kdf(std::span<const uint8_t> chainKey, std::span<const uint8_t> input, Key* out1,
         Key* out2 = nullptr, Key* out3 = nullptr);

// X25519. A private key is clamped on use; dh fails (false) for a zero result.
Key generatePrivate();
Key publicOf(const Key& priv);
bool dh(const Key& priv, const Key& pub, Key& out);

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 || le64(counter). out may equal
// in; seal writes in.size() + 16 bytes, open reads in.size() >= 16 bytes and
// writes in.size() - 16.
void aeadSeal(const Key& key, uint64_t counter, std::span<const uint8_t> in,
              std::span<const uint8_t> ad, uint8_t* out);
bool aeadOpen(const Key& key, uint64_t counter, std::span<const uint8_t> in,
              std::span<const uint8_t> ad, uint8_t* out);

// XChaCha20-Poly1305 (cookie replies).
void xseal(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
           std::span<const uint8_t> ad, uint8_t* out);
bool xopen(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
           std::span<const uint8_t> ad, uint8_t* out);

// Constant-time comparison.
bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool isZero(std::span<const uint8_t> a);
void wipe(std::span<uint8_t> a);

}  // namespace ovrin::wg
