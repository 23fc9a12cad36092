// Recognising our clients: a ClientHello whose session id is the AES-256-GCM
// seal, under a key agreed from the hello's X25519 share and the server's
// private key, of the client's version, time and short id.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "reality-server/crypto.hpp"
#include "reality-server/hello.hpp"

namespace ovrin::reality {

using ShortId = std::array<uint8_t, 8>;

struct AuthConfig {
    X25519 key;                                // the server's static key pair
    std::set<ShortId> shortIds;                // an empty text stands for eight zero bytes
    std::set<std::string> serverNames;         // lower-case
    std::chrono::milliseconds maxTimeDiff{0};  // zero: the client's time is not checked
};

struct Auth {
    Key32 authKey{};
    std::array<uint8_t, 3> version{};  // the client's version bytes
    int64_t clientTime = 0;            // Unix seconds
    ShortId shortId{};
};

// The reason a hello is not ours, as an error text (never a key or secret).
base::Result<Auth> authenticate(const ClientHello& hello, std::span<const uint8_t> rawHello,
                                const AuthConfig& cfg, base::Time now);

// The HMAC-SHA-512 that stands in for the Ed25519 certificate's signature.
std::array<uint8_t, 64> certificateSignature(const Key32& authKey, const Key32& certPublicKey);

// "0123abcd" -> 8 bytes, zero-padded; fails for odd, long or non-hex text.
base::Result<ShortId> parseShortId(std::string_view text);

}  // namespace ovrin::reality
