// The server's half of the Vision flow, without I/O: the unpadding of what
// the client sends, the padding of what goes back, and the filter that looks
// at the inner traffic to decide when padding ends and whether the stream may
// leave the outer TLS for direct copy on the raw connection.
//
// A padding block: [user id, first block only] command (0 continue, 1 end,
// 2 direct copy), content length (2 bytes), padding length (2 bytes), the
// content, that many zero bytes.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace ovrin::reality::vless {

using Id = std::array<uint8_t, 16>;

enum class Command : uint8_t { Continue = 0, End = 1, Direct = 2 };

// What the inner traffic of one connection looks like, from the first packets
// of both directions (a ClientHello up, the ServerHello down). Both relay
// threads feed it, so it locks.
class Filter {
  public:
    struct Findings {
        int left = 0;                // packets still to inspect
        bool tls = false;            // a ClientHello or ServerHello was seen
        bool tls12OrAbove = false;   // a ServerHello was seen
        bool directAllowed = false;  // TLS 1.3 with a suite fit for direct copy
    };
    // Counts one packet down and looks at it; a no-op once inspection is over.
    void inspect(std::span<const uint8_t> packet);
    Findings findings() const;

  private:
    mutable std::mutex mu_;
    int left_ = 8;
    bool tls_ = false, tls12_ = false, direct_ = false;
    uint16_t cipher_ = 0;
    long helloLeft_ = -1;  // ServerHello record bytes not yet searched
};

// The whole of `data` is TLS application-data records.
bool completeRecords(std::span<const uint8_t> data);

// Pads what the server writes. Each write goes through `encode` while
// padding(); afterwards the caller writes plainly, on the raw connection once
// direct() is set (from the write after the one that set it).
class Padder {
  public:
    Padder(const Id& user, Filter& filter) : user_(user), filter_(filter) {}
    bool padding() const { return padding_; }
    bool direct() const { return direct_; }
    // Appends to `out` what one write of `data` becomes; an empty write is one
    // block with no content.
    void encode(std::span<const uint8_t> data, base::Bytes& out);

  private:
    void block(std::span<const uint8_t> content, Command cmd, base::Bytes& out);

    const Id user_;
    Filter& filter_;
    bool first_ = true, padding_ = true, direct_ = false;
};

// Unpads what the client sends, across reads split anywhere. A stream that
// does not begin with the user id is passed through unchanged.
class Unpadder {
  public:
    explicit Unpadder(const Id& user) : user_(user) {}
    // Appends the content carried by `in` (and whatever follows the last
    // block) to `out`; fails on a block with an unknown command.
    base::Status decode(std::span<const uint8_t> in, base::Bytes& out);
    // Padding is over: the rest of the stream is plain.
    bool done() const { return state_ == State::Done; }
    // It ended with the direct command: the client now writes on the raw
    // connection.
    bool direct() const { return direct_; }

  private:
    enum class State { Id, Header, Content, Padding, Done };
    const Id user_;
    State state_ = State::Id;
    size_t matched_ = 0;  // user id bytes seen
    std::array<uint8_t, 5> head_{};
    size_t headLen_ = 0;
    size_t left_ = 0;  // of the content or the padding
    bool direct_ = false;
};

}  // namespace ovrin::reality::vless
