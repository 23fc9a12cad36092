/*
 * Wraps the start of a proxied connection in padding blocks and strips them again, while looking
 * in the content for an inner TLS handshake. The encoder inspects outgoing buffers before padding
 * them; the decoder unpads first and inspects what comes out. Both work under the mutex of one
 * TrafficState, so a ServerHello seen in one direction settles which command ends padding in the
 * other. Unpadding keeps its position in the VisionSide between calls, so input has to be fed in
 * order of arrival. The direct-copy flags are only set here; acting on them is left to the caller.
 */
#include "proxy/vless/vision.hpp"

#include <algorithm>
#include <atomic>

#include "base/sync.hpp"

namespace ovrin::proxy::vless {

namespace {

// With the 16-byte id and the 5-byte block header, content and padding at this limit make a block
// of 21 + 8171 = 8192 bytes.
constexpr size_t kMaxPad = 8171;
// The default parameters: long padding up to 900 + [0, 500), else [0, 256).
constexpr uint32_t kLongLimit = 900, kLongRange = 500, kShortRange = 256;

uint32_t randBelow(uint32_t n) {
    uint32_t v;
    base::randomFill(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
    return v % n;
}

bool startsWith(std::span<const uint8_t> b, std::initializer_list<uint8_t> p) {
    return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
}

bool knownSuite(uint16_t s) {
    return s >= 0x1301 && s <= 0x1305;
}

std::atomic<uint64_t> directReads{0}, directWrites{0};

}  // namespace

DirectCounts directCounts() {
    return {directReads.load(), directWrites.load()};
}
void countDirect(bool read) {
    ++(read ? directReads : directWrites);
}

Bytes visionPad(std::span<const uint8_t> content, uint8_t command, const Uuid* user,
                bool longPadding) {
    size_t c = content.size();
    // Long padding brings content and padding together to 900..1399 bytes: 100 bytes of content
    // get 800..1299 of padding. Content of 900 bytes or more gets the short range even when long
    // padding is asked for.
    size_t p = (c < kLongLimit && longPadding) ? randBelow(kLongRange) + kLongLimit - c
                                               : randBelow(kShortRange);
    if (c > kMaxPad) p = 0;
    // 8000 bytes of content leave at most 171 for padding. The inner min keeps the unsigned
    // subtraction from wrapping when the content exceeds the limit.
    p = std::min(p, kMaxPad - std::min(c, kMaxPad));
    Bytes out;
    out.reserve(21 + c + p);
    if (user) out.insert(out.end(), user->begin(), user->end());
    out.push_back(command);
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(p >> 8));
    out.push_back(static_cast<uint8_t>(p));
    out.insert(out.end(), content.begin(), content.end());
    out.resize(out.size() + p, 0);
    return out;
}

Bytes visionUnpad(std::span<const uint8_t> in, VisionSide& s, const Uuid& user) {
    // All three counters at -1 mean no block is open, which holds before the first block and again
    // after the last. Only the id can open the first one; input without it is returned as it is
    // and leaves the state unchanged.
    if (s.remainingCommand == -1 && s.remainingContent == -1 && s.remainingPadding == -1) {
        if (in.size() > 20 && std::equal(user.begin(), user.end(), in.begin())) {
            in = in.subspan(16);
            s.remainingCommand = 5;
        } else {
            return Bytes(in.begin(), in.end());
        }
    }
    Bytes out;
    while (!in.empty()) {
        if (s.remainingCommand > 0) {
            uint8_t d = in[0];
            in = in.subspan(1);
            // The counter runs from 5 down to 1 over the command, the content length and the
            // padding length, high bytes first. Taking one byte per pass lets a header be split
            // between calls at any point.
            switch (s.remainingCommand) {
                case 5:
                    s.currentCommand = d;
                    break;
                case 4:
                    s.remainingContent = d << 8;
                    break;
                case 3:
                    s.remainingContent |= d;
                    break;
                case 2:
                    s.remainingPadding = d << 8;
                    break;
                case 1:
                    s.remainingPadding |= d;
                    break;
            }
            --s.remainingCommand;
        } else if (s.remainingContent > 0) {
            size_t n = std::min<size_t>(s.remainingContent, in.size());
            out.insert(out.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
            in = in.subspan(n);
            s.remainingContent -= static_cast<int>(n);
        } else {
            size_t n = std::min<size_t>(std::max(s.remainingPadding, 0), in.size());
            in = in.subspan(n);
            s.remainingPadding -= static_cast<int>(n);
        }
        // Tested after every step, so a block with neither content nor padding closes on its fifth
        // header byte, and a following block can start in the same input.
        if (s.remainingCommand <= 0 && s.remainingContent <= 0 && s.remainingPadding <= 0) {
            if (s.currentCommand == kPaddingContinue) {
                s.remainingCommand = 5;
            } else {
                // After an end or direct command no further header follows, so the rest of this
                // input is already plain content.
                s.remainingCommand = s.remainingContent = s.remainingPadding = -1;
                out.insert(out.end(), in.begin(), in.end());
                break;
            }
        }
    }
    return out;
}

void visionFilterTls(TrafficState& ts, std::span<const uint8_t> b) {
    if (ts.packetsToFilter <= 0) return;
    --ts.packetsToFilter;
    if (b.size() > 5) {
        if (startsWith(b, {0x16, 0x03, 0x03}) && b[5] == 0x02) {
            // The 5 added bytes are the record header, so the count covers the whole record and
            // can be run down by buffer sizes.
            ts.remainingServerHello = (b[3] << 8 | b[4]) + 5;
            ts.tls12OrAbove = ts.tls = true;
            if (b.size() >= 79 && ts.remainingServerHello >= 79) {
                // Offset 43 follows 5 bytes of record header, 4 of handshake header, 2 of version
                // and 32 of random. With a 32-byte session id the suite is at 76 and 77.
                size_t sid = b[43];
                if (b.size() >= 44 + sid + 2)
                    ts.cipher = static_cast<uint16_t>(b[43 + sid + 1] << 8 | b[43 + sid + 2]);
            }
        } else if (startsWith(b, {0x16, 0x03}) && b[5] == 0x01) {
            ts.tls = true;
        }
    }
    if (ts.remainingServerHello > 0) {
        size_t end = std::min<size_t>(ts.remainingServerHello, b.size());
        // The supported_versions extension (0x002b), two bytes long, selecting TLS 1.3 (0x0304).
        // The search stops at the end of the ServerHello record, so later bytes in the buffer
        // can't match.
        static constexpr uint8_t kTls13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
        auto head = b.first(end);
        bool found = std::search(head.begin(), head.end(), std::begin(kTls13), std::end(kTls13)) !=
                     head.end();
        ts.remainingServerHello -= static_cast<int>(b.size());
        if (found) {
            ts.enableDirect = knownSuite(ts.cipher) && ts.cipher != 0x1305;
            ts.packetsToFilter = 0;
        } else if (ts.remainingServerHello <= 0) {
            ts.packetsToFilter = 0;  // TLS 1.2
        }
    }
}

// Joins the buffers first, because a record may start in one and end in the next. The total must
// be application-data records with nothing left over; no bytes at all count as incomplete.
bool isCompleteRecord(const std::vector<Bytes>& mb) {
    Bytes all;
    for (auto& b : mb) all.insert(all.end(), b.begin(), b.end());
    size_t at = 0;
    if (all.empty()) return false;
    while (at < all.size()) {
        if (all.size() - at < 5 || all[at] != 0x17 || all[at + 1] != 0x03 || all[at + 2] != 0x03)
            return false;
        size_t len = static_cast<size_t>(all[at + 3]) << 8 | all[at + 4];
        if (all.size() - at - 5 < len) return false;
        at += 5 + len;
    }
    return true;
}

// Cuts each oversized buffer once, preferably at its last record header so that the second part
// starts with a record. Without a header at 21..8171 the cut falls at 4096.
std::vector<Bytes> reshapeMultiBuffer(std::vector<Bytes> mb) {
    std::vector<Bytes> out;
    for (auto& b : mb) {
        if (b.size() < kMaxPad) {
            out.push_back(std::move(b));
            continue;
        }
        size_t cut = 4096;
        // Starts at size - 3, the last position where all three bytes can be read.
        for (size_t i = b.size() - 3 + 1; i-- > 0;) {
            if (b[i] == 0x17 && b[i + 1] == 0x03 && b[i + 2] == 0x03) {
                if (i >= 21 && i <= kMaxPad) cut = i;
                break;
            }
        }
        out.emplace_back(b.begin(), b.begin() + static_cast<ptrdiff_t>(cut));
        out.emplace_back(b.begin() + static_cast<ptrdiff_t>(cut), b.end());
    }
    return out;
}

Bytes VisionEncoder::encode(std::vector<Bytes> mb) {
    base::Lock lk(ts_.mu);
    if (ts_.packetsToFilter > 0)
        for (auto& b : mb) visionFilterTls(ts_, b);
    // What the inspection found, fixed for the rest of this write.
    const bool tls = ts_.tls, direct = ts_.enableDirect;
    Bytes out;
    auto pad = [&](std::span<const uint8_t> b, uint8_t cmd) {
        Bytes block = visionPad(b, cmd, userSent_ ? nullptr : &ts_.user, tls);
        userSent_ = true;
        out.insert(out.end(), block.begin(), block.end());
    };
    if (!side_.isPadding) {
        for (auto& b : mb) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    if (mb.empty() || (mb.size() == 1 && mb[0].empty())) {
        // An empty write still produces a block, which carries the id if this encoder hasn't sent
        // it yet.
        pad({}, kPaddingContinue);
        return out;
    }
    bool complete = isCompleteRecord(mb);
    mb = reshapeMultiBuffer(std::move(mb));
    auto endCommand = [&] { return direct ? kPaddingDirect : kPaddingEnd; };
    for (size_t i = 0; i < mb.size(); ++i) {
        bool last = i + 1 == mb.size();
        auto& b = mb[i];
        // Padding ends only on a write made of whole records. If that write was split, its first
        // part goes with the continue command and clears isPadding; the last part then falls
        // through to the final branch and carries the end or direct command.
        if (side_.isPadding && ts_.tls && startsWith(b, {0x17, 0x03, 0x03}) && complete) {
            if (ts_.enableDirect) side_.writerDirect = true;
            pad(b, last ? endCommand() : kPaddingContinue);
            // No TLS found and the inspection budget nearly spent. The peer takes whatever follows
            // an end block as plain content, so the remaining buffers are appended without
            // headers.
            side_.isPadding = false;
        } else if (side_.isPadding && !ts_.tls12OrAbove && ts_.packetsToFilter <= 1) {
            pad(b, kPaddingEnd);
            side_.isPadding = false;
            for (size_t j = i + 1; j < mb.size(); ++j)
                out.insert(out.end(), mb[j].begin(), mb[j].end());
            break;
        } else {
            pad(b, (last && !side_.isPadding) ? endCommand() : kPaddingContinue);
        }
    }
    return out;
}

Bytes VisionDecoder::decode(std::span<const uint8_t> in) {
    base::Lock lk(ts_.mu);
    started_ = true;
    if (side_.readerDirect) return Bytes(in.begin(), in.end());
    Bytes out;
    if (side_.withinPadding || ts_.packetsToFilter > 0) {
        out = visionUnpad(in, side_, ts_.user);
        if (side_.remainingContent > 0 || side_.remainingPadding > 0 ||
            side_.currentCommand == kPaddingContinue) {
            side_.withinPadding = true;
        } else if (side_.currentCommand == kPaddingEnd) {
            side_.withinPadding = false;
        } else if (side_.currentCommand == kPaddingDirect) {
            side_.withinPadding = false;
            side_.readerDirect = true;
        }
    } else {
        out.assign(in.begin(), in.end());
    }
    // The filter must see content, not padding headers, so it runs after unpadding.
    if (ts_.packetsToFilter > 0) visionFilterTls(ts_, out);
    return out;
}

bool VisionEncoder::passing() const {
    base::Lock lk(ts_.mu);
    return !side_.isPadding && ts_.packetsToFilter <= 0;
}

bool VisionDecoder::passing() const {
    base::Lock lk(ts_.mu);
    return started_ && !side_.withinPadding && !side_.readerDirect && ts_.packetsToFilter <= 0;
}

}  // namespace ovrin::proxy::vless
