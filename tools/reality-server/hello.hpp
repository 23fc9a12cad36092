// The ClientHello as the server needs it (RFC 8446 4.1.2), parsed strictly
// from the handshake message with its 4-byte header, and the collecting of that
// message from the first TLS records a client sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace ovrin::reality {

inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr size_t kMlkem768KeySize = 1184;  // encapsulation key before the X25519 half

struct KeyShare {
    uint16_t group = 0;
    base::Bytes key;
};

struct ClientHello {
    std::array<uint8_t, 32> random{};
    base::Bytes sessionId;
    std::vector<uint16_t> cipherSuites;
    std::string serverName;          // host_name of server_name, lower-cased; empty when absent
    std::vector<uint16_t> versions;  // supported_versions
    std::vector<uint16_t> groups;    // supported_groups
    std::vector<uint16_t> signatureSchemes;
    std::vector<KeyShare> keyShares;
    std::vector<std::string> alpn;
    bool earlyData = false;
    bool psk = false;

    bool offersTls13() const;
    const KeyShare* share(uint16_t group) const;
    // The client's X25519 public key: the plain share, or else the X25519
    // half of the hybrid X25519MLKEM768 share.
    std::optional<std::array<uint8_t, 32>> x25519() const;
};

// `msg` is the whole handshake message: type 1, 24-bit length, body.
base::Result<ClientHello> parseClientHello(std::span<const uint8_t> msg);

// What the first records of a connection held.
struct FirstFlight {
    base::Bytes raw;      // every byte read from the connection, in order
    base::Bytes message;  // the first handshake message, once complete
    size_t used = 0;      // bytes of raw that belong to the records carrying it
};

// Feeds bytes as they arrive; tells when the first handshake message is
// complete, when more is needed, or when the stream cannot be TLS records
// carrying a ClientHello.
class HelloCollector {
  public:
    enum class State { More, Done, NotTls };
    State feed(std::span<const uint8_t> data);
    FirstFlight& flight() { return flight_; }

  private:
    State scan();
    FirstFlight flight_;
    size_t parsed_ = 0;  // bytes of raw already taken as whole records
};

// The largest ClientHello taken; anything bigger is not one of ours.
inline constexpr size_t kMaxHello = 1 << 16;

}  // namespace ovrin::reality
