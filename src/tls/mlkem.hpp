// ML-KEM-768 (FIPS 203): the post-quantum half of the X25519MLKEM768 group.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ovrin::tls::mlkem {

inline constexpr size_t kEncapsKeyLen = 1184;
inline constexpr size_t kDecapsKeyLen = 2400;
inline constexpr size_t kCiphertextLen = 1088;
inline constexpr size_t kSharedLen = 32;

struct DecapsKey {
    std::array<uint8_t, kDecapsKeyLen> bytes{};
};

// ML-KEM.KeyGen_internal from the seeds d and z (32 bytes each).
void keyGen(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
            std::array<uint8_t, kEncapsKeyLen>& ek, DecapsKey& dk);
// ML-KEM.Encaps_internal with the message m (32 bytes). False when the
// encapsulation key fails the modulus check.
bool encaps(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
            std::array<uint8_t, kCiphertextLen>& ct, std::array<uint8_t, kSharedLen>& key);
// ML-KEM.Decaps_internal; a bad ciphertext yields the implicit-rejection key.
void decaps(const DecapsKey& dk, std::span<const uint8_t, kCiphertextLen> ct,
            std::array<uint8_t, kSharedLen>& key);

}  // namespace ovrin::tls::mlkem
