// Feeds arbitrary first flights through the collector, the hello parser and
// the authentication check.
#include <cstddef>
#include <cstdint>

#include "reality-server/auth.hpp"
#include "reality-server/hello.hpp"

using namespace ovrin::reality;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const AuthConfig cfg = [] {
        AuthConfig c;
        c.key = X25519::generate();
        c.shortIds.insert(ShortId{});
        c.serverNames.insert("example.com");
        return c;
    }();
    // Split the input in two reads so the collector's reassembly is exercised.
    HelloCollector col;
    size_t cut = size / 2;
    auto st = col.feed({data, cut});
    if (st == HelloCollector::State::More) st = col.feed({data + cut, size - cut});
    auto parse = [](std::span<const uint8_t> msg) {
        auto h = parseClientHello(msg);
        if (h) {
            (void)h->x25519();
            (void)authenticate(*h, msg, cfg, ovrin::base::Time::fromUnix(1700000000));
        }
    };
    if (st == HelloCollector::State::Done) parse(col.flight().message);
    parse({data, size});
    return 0;
}
