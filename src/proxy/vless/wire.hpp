// VLESS wire formats as pure functions over bytes: the request and response
// headers, the flow addons, length-prefixed UDP and XUDP frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "proxy/outbound.hpp"

namespace ovrin::proxy::vless {

using base::Bytes;
using Uuid = std::array<uint8_t, 16>;

inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
inline constexpr std::string_view kMuxHost = "v1.mux.cool";
inline constexpr uint16_t kMuxPort = 666;
inline constexpr size_t kMaxUdpFrame = 8192;

enum class Command : uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

// "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b" in binary.
std::optional<Uuid> parseUuid(std::string_view text);

// Port then address type and address, as headers and XUDP metadata carry them.
base::Status appendAddress(Bytes& out, const Destination& d);

struct Request {
    Uuid user{};
    std::string flow;  // empty: no addons
    Command command = Command::Tcp;
    Destination destination;  // not written for Mux
};
base::Result<Bytes> encodeRequestHeader(const Request& r);

// The response header at the front of `in`: its length once whole, nullopt
// while more bytes are needed, an error for another version.
base::Result<std::optional<size_t>> decodeResponseHeader(std::span<const uint8_t> in);

// The addons message: field 1 Flow, field 2 Seed.
struct Addons {
    std::string flow;
    Bytes seed;
};
Bytes encodeAddons(const Addons& a);
base::Result<Addons> decodeAddons(std::span<const uint8_t> in);

// Length-prefixed UDP: false (nothing appended) when the datagram is empty or
// does not fit a frame.
bool appendUdpPacket(Bytes& out, std::span<const uint8_t> payload);

// One XUDP frame for the single flow of a Mux stream: `first` writes status new
// with the flow's destination and its global id, later frames status keep,
// naming `dest` only when `named` (a packet to another address of the flow).
bool appendXudpFrame(Bytes& out, bool first, const Destination& dest,
                     std::span<const uint8_t> globalId, std::span<const uint8_t> payload,
                     bool named = false);

// Reads XUDP frames from a byte stream.
class XudpReader {
  public:
    struct Packet {
        Bytes data;
        std::optional<base::AddrPort> source;  // named by the frame
    };
    // Takes received bytes.
    void feed(std::span<const uint8_t> in) { buf_.insert(buf_.end(), in.begin(), in.end()); }
    // The next datagram; nullopt while more bytes are needed; kEndOfStream for
    // a frame that ends the stream; an error for a malformed frame.
    base::Result<std::optional<Packet>> next();

  private:
    Bytes buf_;
    size_t off_ = 0;
};

// XUDP's full-cone switch and the base key of its global ids.
struct Xudp {
    bool fullCone = true;
    base::Result<std::array<uint8_t, 32>> baseKey = std::array<uint8_t, 32>{};
};
// Read once at the program's entry from the process environment, which is
// where these settings come from: full cone is on unless
// "tovo.cone.disabled" is "true"; the base key is "tovo.xudp.basekey", or
// drawn from the random source when that is unset or empty.
Xudp xudpFromEnvironment();
base::Result<std::array<uint8_t, 32>> parseBaseKey(std::string_view value);

// The 8-byte global id of a UDP source ("udp:" address ":" port) under the
// base key; zeros without a source, with full cone off or an invalid key.
std::array<uint8_t, 8> globalId(const Xudp& x, const std::optional<base::AddrPort>& source);

// The keyed BLAKE3 hash of `in` (at most 1024 bytes), first `out.size()` bytes.
void blake3Keyed(std::span<const uint8_t, 32> key, std::span<const uint8_t> in,
                 std::span<uint8_t> out);

}  // namespace ovrin::proxy::vless
