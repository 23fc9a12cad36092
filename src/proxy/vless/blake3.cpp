// Keyed BLAKE3 for inputs of one chunk (at most 1024 bytes), which is all the
// global id needs.
#include <cstring>

#include "proxy/vless/wire.hpp"

namespace ovrin::proxy::vless {

namespace {

// The first eight state words of compress come from the chaining value, here the key or the last
// block's result. Only the first four of these constants are used, as words 8 to 11.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8, kKeyedHash = 16;

// n has to stay within 1 to 31: with 0 the left shift would be by 32, the full width, which C++
// leaves undefined.
uint32_t rotr(uint32_t x, int n) {
    return x >> n | x << (32 - n);
}

void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
    s[a] += s[b] + x;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] += s[b] + y;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// Seven rounds mix a copy of the message into a 16-word state, columns first and then diagonals.
// The two zero words hold the chunk counter, so only chunk 0 can be hashed. out must not overlap
// cv, because its second half reads cv after the first half is written.
void compress(const uint32_t cv[8], const uint32_t block[16], uint32_t len, uint32_t flags,
              uint32_t out[16]) {
    uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4], cv[5], cv[6], cv[7],
                      kIv[0], kIv[1], kIv[2], kIv[3], 0,     0,     len,   flags};
    uint32_t m[16];
    std::memcpy(m, block, sizeof m);
    for (int r = 0; r < 7; ++r) {
        g(s, 0, 4, 8, 12, m[0], m[1]);
        g(s, 1, 5, 9, 13, m[2], m[3]);
        g(s, 2, 6, 10, 14, m[4], m[5]);
        g(s, 3, 7, 11, 15, m[6], m[7]);
        g(s, 0, 5, 10, 15, m[8], m[9]);
        g(s, 1, 6, 11, 12, m[10], m[11]);
        g(s, 2, 7, 8, 13, m[12], m[13]);
        g(s, 3, 4, 9, 14, m[14], m[15]);
        uint32_t t[16];
        for (int i = 0; i < 16; ++i) t[i] = m[kPerm[i]];
        std::memcpy(m, t, sizeof m);
    }
    for (int i = 0; i < 8; ++i) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void blake3Keyed(std::span<const uint8_t, 32> key, std::span<const uint8_t> in,
                 std::span<uint8_t> out) {
    uint32_t cv[8];
    for (int i = 0; i < 8; ++i) cv[i] = le32(key.data() + 4 * i);
    // Empty input still takes one zero block of length 0; 64 bytes give 1 block and 65 give 2, the
    // second with n = 1.
    size_t blocks = in.empty() ? 1 : (in.size() + 63) / 64;
    uint32_t st[16];
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t buf[64] = {};
        size_t n = std::min<size_t>(64, in.size() - std::min(in.size(), b * 64));
        if (n) std::memcpy(buf, in.data() + b * 64, n);
        uint32_t m[16];
        for (int i = 0; i < 16; ++i) m[i] = le32(buf + 4 * i);
        uint32_t flags = kKeyedHash | (b == 0 ? kChunkStart : 0);
        // A lone block carries 16 | 1 | 2 | 8 = 27; in longer input the first has 17 and the last
        // 26.
        if (b + 1 == blocks) flags |= kChunkEnd | kRoot;
        compress(cv, m, static_cast<uint32_t>(n), flags, st);
        std::memcpy(cv, st, sizeof cv);
    }
    // Words come out low byte first: byte 5 is st[1] >> 8. Anything in out beyond 64 bytes is left
    // as it was.
    for (size_t i = 0; i < out.size() && i < 64; ++i)
        out[i] = static_cast<uint8_t>(st[i / 4] >> (8 * (i % 4)));
}

}  // namespace ovrin::proxy::vless
