// Feeds arbitrary HTTP/2 from a client (after the connection preface) to the
// XHTTP handler over an in-memory connection, and arbitrary paths to its
// router.
#include <cstddef>
#include <cstdint>
#include <thread>

#include "proxy/pipe.hpp"
#include "reality-server/xhttp.hpp"

using namespace ovrin;
using namespace ovrin::reality;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Handler h = [] {
        xhttp::Options o;
        o.path = "/p/";
        o.vless.users = {vless::Id{}};
        o.maxPacket = 4096;
        return xhttp::handler(std::move(o));
    }();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = xhttp::route("/p/", size && (data[0] & 1) ? "GET" : "POST", text);
    // Status 200 and a kind other than Reject must go together.
    if ((r.status == 200) != (r.kind != xhttp::Route::Reject)) __builtin_trap();
    // Relies on the enum's order: kinds from Download onwards carry a 36-character id.
    if (r.kind >= xhttp::Route::Download && r.id.size() != 36) __builtin_trap();

    auto [client, server] = proxy::streamPair(1 << 20);
    // The handler runs on its own thread, and closing its end afterwards lets the read loop below
    // finish.
    std::thread t([&, s = server.get()] {
        h(base::Context(), *s, Session{});
        s->close();
    });
    static const std::string_view magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // Writing happens apart from reading, so replies are drained while input is still going in and
    // neither side stalls on a full pipe.
    std::thread w([&, c = client.get()] {
        if (c->write(magic) && c->write(std::span(data, size))) (void)c->closeWrite();
    });
    uint8_t buf[16384];
    while (client->read(buf)) {
    }
    // Both threads use locals by reference, so they are joined before returning.
    w.join();
    t.join();
    return 0;
}
