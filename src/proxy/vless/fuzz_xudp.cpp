// Arbitrary bytes as XUDP frames from the server, fed in two pieces.
#include <cstddef>
#include <cstdint>

#include "proxy/vless/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ovrin::proxy::vless::XudpReader r;
    size_t cut = size / 3;
    r.feed({data, cut});
    for (int pass = 0; pass < 2; ++pass) {
        for (;;) {
            auto p = r.next();
            if (!p || !*p) break;
            if ((*p)->data.size() > size) __builtin_trap();
        }
        r.feed({data + cut, size - cut});
    }
    return 0;
}
