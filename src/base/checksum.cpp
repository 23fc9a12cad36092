/*
 * Sums bytes as 16-bit words in two layers. checksumAdd handles one range and adds its folded sum
 * to a running total, while Checksum::add feeds it pieces in message order and remembers whether
 * the next one starts at an odd offset. Totals stay wider than 16 bits until checksumFold reduces
 * them.
 */
#include "base/checksum.hpp"

#include <bit>
#include <cstring>

namespace ovrin::base {

uint64_t checksumAdd(std::span<const uint8_t> b, uint64_t acc) {
    // The ones'-complement sum does not depend on byte order (RFC 1071): add
    // native 64-bit words with end-around carry, four per pass, and swap the
    // folded result once.
    const uint8_t* p = b.data();
    size_t n = b.size();
    uint64_t s = 0;
    auto add = [&s](uint64_t w) {
        s += w;
        // A carry out of bit 63 is added back at bit 0: 2^64-1 plus 2 wraps to 1, which is below
        // w, and becomes 2.
        s += s < w;
    };
    while (n >= 32) {
        uint64_t w[4];
        std::memcpy(w, p, 32);
        add(w[0]);
        add(w[1]);
        add(w[2]);
        add(w[3]);
        p += 32;
        n -= 32;
    }
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        add(w);
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        add(w);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        add(w);
        p += 2;
        n -= 2;
    }
    if (n) {
        // An odd last byte is the high half of a word padded with zero, so 12 counts as 0x1200.
        uint8_t last[2] = {p[0], 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        add(w);
    }
    uint16_t folded = checksumFold((s >> 32) + (s & 0xffffffff));
    if constexpr (std::endian::native == std::endian::little)
        folded = uint16_t(folded << 8 | folded >> 8);
    return acc + folded;
}

// One pass can carry again: 0x1ffff gives 0x10000, then 1.
uint16_t checksumFold(uint64_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(acc);
}

void Checksum::add(std::span<const uint8_t> b) {
    if (b.empty()) return;
    uint16_t s = checksumFold(checksumAdd(b));
    // Bytes 01 | 02 03 give 0x0100 plus 0x0203 swapped to 0x0302, or 0x0402, the same as 0x0102 +
    // 0x0300 unsplit.
    if (odd_) s = uint16_t(s << 8 | s >> 8);
    acc_ += s;
    if (b.size() & 1) odd_ = !odd_;
}

}  // namespace ovrin::base
