// The Vision flow as state machines over buffers: padding and unpadding of the
// first packets each way, the inner-TLS filter, and the decision to switch
// both ends to direct copy of the inner records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/sync.hpp"
#include "proxy/vless/wire.hpp"

namespace ovrin::proxy::vless {

enum VisionCommand : uint8_t { kPaddingContinue = 0, kPaddingEnd = 1, kPaddingDirect = 2 };

struct VisionSide {
    bool withinPadding = true;
    bool readerDirect = false;
    int remainingCommand = -1, remainingContent = -1, remainingPadding = -1;
    int currentCommand = 0;
    bool isPadding = true;
    bool writerDirect = false;
};

// One per proxied connection, shared by both directions. A side's padding
// state is its encoder's and decoder's, each field touched by one of them.
struct TrafficState {
    explicit TrafficState(const Uuid& u) : user(u) {}
    base::Mutex mu;
    const Uuid user;
    int packetsToFilter OVRIN_GUARDED_BY(mu) = 8;
    bool enableDirect OVRIN_GUARDED_BY(mu) = false;
    bool tls12OrAbove OVRIN_GUARDED_BY(mu) = false;
    bool tls OVRIN_GUARDED_BY(mu) = false;
    uint16_t cipher OVRIN_GUARDED_BY(mu) = 0;
    int remainingServerHello OVRIN_GUARDED_BY(mu) = -1;
    VisionSide inbound, outbound;
};

// One padding block; `user` (16 bytes) only in the first block of the connection.
Bytes visionPad(std::span<const uint8_t> content, uint8_t command, const Uuid* user,
                bool longPadding);
// Content bytes of `in` for this side's unpadding state.
Bytes visionUnpad(std::span<const uint8_t> in, VisionSide& side, const Uuid& user);
void visionFilterTls(TrafficState& ts, std::span<const uint8_t> b) OVRIN_REQUIRES(ts.mu);
bool isCompleteRecord(const std::vector<Bytes>& mb);
std::vector<Bytes> reshapeMultiBuffer(std::vector<Bytes> mb);

// The writer half of one side: what to send through the outer TLS for the
// buffers the application wrote. side.writerDirect set afterwards means the
// next write goes to the raw connection.
class VisionEncoder {
  public:
    VisionEncoder(TrafficState& ts, VisionSide& side) : ts_(ts), side_(side) {}
    Bytes encode(std::vector<Bytes> mb);
    // Padding has ended and nothing is left to inspect: encode would only
    // copy.
    bool passing() const;

  private:
    TrafficState& ts_;
    VisionSide& side_;
    bool userSent_ = false;
};

// The reader half: content from what came through the outer TLS.
// side.readerDirect set afterwards means the rest comes raw.
class VisionDecoder {
  public:
    VisionDecoder(TrafficState& ts, VisionSide& side) : ts_(ts), side_(side) {}
    Bytes decode(std::span<const uint8_t> in);
    // A first block is at least the id and its 5 command bytes.
    bool needMore(size_t have) const { return !started_ && have <= 20; }
    // Padding has ended without direct copy and nothing is left to inspect:
    // what comes through TLS from now on is content as it is.
    bool passing() const;

  private:
    TrafficState& ts_;
    VisionSide& side_;
    bool started_ = false;
};

// Connections of this process whose reading or writing switched to direct
// copy, for figures and tests.
struct DirectCounts {
    uint64_t reads = 0, writes = 0;
};
DirectCounts directCounts();
void countDirect(bool read);

}  // namespace ovrin::proxy::vless
