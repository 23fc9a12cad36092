// Arbitrary bytes through the Vision decoder as a peer's padded stream, in
// pieces whose sizes come from the input; content never exceeds the input.
#include <cstddef>
#include <cstdint>

#include "proxy/vless/vision.hpp"

using namespace ovrin::proxy::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Uuid user{};
    for (size_t i = 0; i < 16 && i + 1 < size; ++i) user[i] = data[1 + i];
    TrafficState ts(user);
    VisionDecoder dec(ts, ts.outbound);
    size_t piece = 1 + data[0] % 64, out = 0;
    for (size_t at = 1; at < size; at += piece) {
        size_t n = std::min(piece, size - at);
        out += dec.decode({data + at, n}).size();
    }
    if (out > size) __builtin_trap();
    return 0;
}
