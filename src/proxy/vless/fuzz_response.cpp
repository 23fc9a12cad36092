// Arbitrary bytes as a server's response header.
#include <cstddef>
#include <cstdint>

#include "proxy/vless/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = ovrin::proxy::vless::decodeResponseHeader({data, size});
    if (r && *r && **r > size) __builtin_trap();
    return 0;
}
