// The Internet checksum (RFC 1071): ones'-complement sums over byte ranges,
// shared by every module that builds or checks IP packets.
#pragma once

#include <cstdint>
#include <span>

namespace ovrin::base {

// Ones'-complement sum (not folded, not inverted) of the bytes, added to `acc`.
// The bytes are taken as starting at an even offset of the summed message.
uint64_t checksumAdd(std::span<const uint8_t> b, uint64_t acc = 0);
uint16_t checksumFold(uint64_t acc);

// A sum over a message given in pieces of any length: a piece that starts at
// an odd offset of the message is summed with its bytes swapped.
class Checksum {
  public:
    explicit Checksum(uint64_t acc = 0) : acc_(acc) {}
    void add(std::span<const uint8_t> b);
    void add16(uint16_t v) { acc_ += v; }
    void add32(uint32_t v) { acc_ += (v >> 16) + (v & 0xffff); }
    uint16_t fold() const { return checksumFold(acc_); }
    // The value to store in a checksum field.
    uint16_t complement() const { return uint16_t(~fold()); }

  private:
    uint64_t acc_;
    bool odd_ = false;
};

}  // namespace ovrin::base
