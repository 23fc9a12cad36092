// The record layer on arbitrary bytes, fed in pieces, with and without a
// read key.
#include <cstddef>
#include <cstdint>

#include "tls/record.hpp"

using namespace ovrin::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    RecordLayer r;
    if (data[0] & 1) {
        uint16_t suite = static_cast<uint16_t>(0x1301 + data[0] % 3);
        Bytes secret(suiteHash(suite) == HashKind::Sha256 ? 32 : 48, 0x42);
        r.setReadKey(suite, secret);
    }
    size_t step = data[1] == 0 ? 1 : data[1];
    View in(data + 2, size - 2);
    while (!in.empty()) {
        size_t n = std::min(step, in.size());
        r.feed(in.first(n));
        in = in.subspan(n);
        for (;;) {
            auto rec = r.next();
            if (!rec) return 0;
            if (!*rec) break;
        }
    }
    Bytes out;
    r.setWriteKey(0x1301, Bytes(32, 1));
    r.write(ContentType::ApplicationData, View(data, size), out);
    return 0;
}
