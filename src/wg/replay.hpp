// Sliding replay window over the 64-bit transport counters: 8192 bits in 64-bit
// blocks, of which 8128 are usable behind the highest counter seen. Batches
// opened by parallel workers arrive out of order by up to a few thousand.
#pragma once

#include <array>
#include <cstdint>

namespace ovrin::wg {

inline constexpr uint64_t kRejectAfterMessages =
    ~uint64_t(0) - (uint64_t(1) << 13);  // 2^64 - 2^13 - 1

class ReplayWindow {
  public:
    static constexpr uint64_t kBits = 8192;
    static constexpr uint64_t kUsable = kBits - 64;

    // True (and the counter is recorded) when the counter was never seen and is
    // not too old. Call only after the message has been authenticated.
    bool accept(uint64_t c) {
        if (c >= kRejectAfterMessages) return false;
        uint64_t index = c >> 6;
        if (c > last_ || !seen_) {
            uint64_t cur = last_ >> 6;
            uint64_t diff = seen_ ? index - cur : kBlocks;
            if (diff > kBlocks) diff = kBlocks;
            for (uint64_t i = 1; i <= diff; ++i) blocks_[(cur + i) % kBlocks] = 0;
            if (!seen_) blocks_.fill(0);
            last_ = c;
            seen_ = true;
        } else if (last_ - c > kUsable) {
            return false;
        }
        uint64_t bit = uint64_t(1) << (c & 63);
        uint64_t& b = blocks_[index % kBlocks];
        if (b & bit) return false;
        b |= bit;
        return true;
    }

  private:
    static constexpr uint64_t kBlocks = kBits / 64;
    std::array<uint64_t, kBlocks> blocks_{};
    uint64_t last_ = 0;
    bool seen_ = false;
};

}  // namespace ovrin::wg
