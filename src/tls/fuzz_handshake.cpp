// The client's handshake on an arbitrary server flight: records, ServerHello,
// HelloRetryRequest and alerts, for each browser hello, fed in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tls/client.hpp"

using namespace ovrin::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const char* names[] = {"chrome", "firefox", "safari", "qq"};
    Client c(Config{.ServerName = "example.com", .Hello = helloFor(names[data[0] % 4])});
    if (!c.build()) return 0;
    // A known session id (as REALITY writes its own) lets a seeded
    // ServerHello get past the echo check.
    std::fill(c.rawHello().begin() + 39, c.rawHello().begin() + 71, 0);
    c.sendHello();
    size_t step = data[1] == 0 ? size : data[1];
    View in(data + 2, size - 2);
    while (!in.empty()) {
        size_t n = std::min(step, in.size());
        if (!c.feed(in.first(n))) break;
        in = in.subspan(n);
    }
    return 0;
}
