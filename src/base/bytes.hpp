// Fixed-width integers in byte buffers: network (big-endian) order for IP,
// TCP and DNS headers, little-endian where a protocol says so (WireGuard).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::base {

// Needs two readable bytes at p but no alignment, since it reads byte by byte.
inline uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t* p) {
    // The shifted bytes are widened to unsigned first: a plain uint8_t promotes to int, and 0x80
    // << 24 would reach its sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void putBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
    // The high half goes first, so 0x0a000001 is stored as 0a 00 00 01.
    putBe16(p, uint16_t(v >> 16));
    putBe16(p + 2, uint16_t(v));
}
inline void appendBe16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}
inline void appendBe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void appendBe32(std::string& out, uint32_t v) {
    appendBe16(out, uint16_t(v >> 16));
    appendBe16(out, uint16_t(v));
}

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) {
    // The first four bytes are the low half. Widening to 64 bits must come before the shift by 32,
    // as le32 returns only 32 bits.
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
inline void putLe32(uint8_t* p, uint32_t v) {
    // Byte i takes bits 8i to 8i+7, so 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace ovrin::base
