// Handshakes per second and bulk download over loopback from openssl
// s_server (-WWW, serving a file), for our TLS client and for OpenSSL's own
// client (net::tlsClient) in the same run.
//
//   build/src/tls/tls_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/http.hpp"
#include "net/net_testing.hpp"
#include "net/tls.hpp"
#include "tls/conn.hpp"
#include "tls/mlkem.hpp"

using namespace ovrin;
namespace nt = ovrin::net::testing;

namespace {

// 64 MiB, or 67108864 bytes; Download also uses it to tell a full transfer from a cut one.
constexpr size_t kFileSize = 64 << 20;

// Writes the files before starting openssl in their directory, and waits for the port so that the
// first dial finds a listener.
struct Server {
    uint16_t port = nt::freePort();
    std::unique_ptr<nt::Child> child;
    Server() {
        const auto& p = nt::pki();
        std::string dir = p.dir + "/www";
        std::filesystem::create_directories(dir);
        {
            std::ofstream f(dir + "/big", std::ios::binary);
            std::string chunk(1 << 20, 'b');
            // 64 chunks of 1 MiB. The enclosing block closes the stream, so the file is complete
            // on disk before the server starts.
            for (size_t i = 0; i < kFileSize / chunk.size(); ++i) f << chunk;
            std::ofstream(dir + "/small") << "ok";
        }
        child = std::make_unique<nt::Child>(
            std::vector<std::string>{"openssl", "s_server", "-quiet", "-WWW", "-accept",
                                     std::to_string(port), "-cert", p.cert, "-key", p.key},
            dir);
        nt::waitForPort(port);
    }
};

// Started on first use and shared by the connecting benchmarks; the ML-KEM ones never call it.
Server& server() {
    static Server s;
    return s;
}

// Failures abort the run, since a benchmark that carried on without a connection would report
// meaningless rates.
net::ConnPtr dial() {
    auto c = net::Dialer{}.dial(base::Context(),
                                base::AddrPort(*base::Addr::parse("127.0.0.1"), server().port));
    if (!c) std::abort();
    return std::move(*c);
}

// Chrome's hello, and one with X25519 alone (what OpenSSL's client offers).
tls::Config ours(bool x25519Only) {
    tls::Config c{.ServerName = "localhost", .ALPN = std::vector<std::string>{}};
    c.Hello = tls::helloFor("chrome");
    if (x25519Only) {
        // Groups and shares are replaced together because a share may only be sent for a group
        // that is also listed. The rest of the Chrome hello is kept.
        c.Hello->Groups = {tls::kGrease, tls::kX25519, tls::kSecp256r1};
        c.Hello->KeyShares = {tls::kGrease, tls::kX25519};
    }
    return c;
}

// 0 is OpenSSL's client, 1 ours with the reduced groups, 2 ours with Chrome's full hello. The
// numbers index kNames and are the Arg values registered below, so the three must stay in step.
std::unique_ptr<net::Conn> connect(int which) {
    if (which == 0) {
        auto c = net::tlsClient(base::Context(), dial(), net::TlsConfig{.ServerName = "localhost"});
        if (!c) std::abort();
        return std::move(*c);
    }
    auto c = tls::ClientConn::handshake(base::Context(), dial(), ours(which == 1));
    if (!c) std::abort();
    return std::move(*c);
}

const char* kNames[] = {"openssl", "ours_x25519", "ours_chrome"};

void Handshake(benchmark::State& state) {
    int which = static_cast<int>(state.range(0));
    state.SetLabel(kNames[which]);
    for (auto _ : state) {
        // The timed loop covers the TCP connect and the small request as well as the handshake,
        // equally for all three clients.
        auto c = connect(which);
        // A small file makes the server finish its side before the next one.
        (void)c->write(std::string_view("GET /small HTTP/1.0\r\n\r\n"));
        uint8_t buf[256];
        // Reads until an error, which is also how the end of the stream is reported.
        while (c->read(buf)) {
        }
    }
    // kIsRate divides the iteration count by the elapsed time.
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Download(benchmark::State& state) {
    int which = static_cast<int>(state.range(0));
    state.SetLabel(kNames[which]);
    std::vector<uint8_t> buf(256 << 10);
    size_t total = 0;
    for (auto _ : state) {
        auto c = connect(which);
        (void)c->write(std::string_view("GET /big HTTP/1.0\r\n\r\n"));
        size_t got = 0;
        for (;;) {
            auto n = c->read(buf);
            if (!n) break;
            got += *n;
        }
        // The count includes the response header, so a complete download always reaches the file
        // size; anything less was cut short and must not count as throughput.
        if (got < kFileSize) std::abort();
        total += got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

// The hybrid share's own cost: key generation for every hello that offers
// it, decapsulation when the server picks it.
void MlKemKeyGen(benchmark::State& state) {
    // The two halves are separate 32-byte inputs to keyGen. Bumping the first byte gives the next
    // iteration a different key; it wraps after 256.
    uint8_t seed[64] = {1};
    std::array<uint8_t, tls::mlkem::kEncapsKeyLen> ek;
    tls::mlkem::DecapsKey dk;
    for (auto _ : state) {
        tls::mlkem::keyGen(std::span<const uint8_t, 32>(seed, 32),
                           std::span<const uint8_t, 32>(seed + 32, 32), ek, dk);
        seed[0]++;
    }
}

void MlKemDecaps(benchmark::State& state) {
    // Bytes 0 to 63 seed the key pair and 64 to 95 the encapsulation. Both happen before the loop,
    // so only decapsulation is timed.
    uint8_t seed[96] = {2};
    std::array<uint8_t, tls::mlkem::kEncapsKeyLen> ek;
    tls::mlkem::DecapsKey dk;
    tls::mlkem::keyGen(std::span<const uint8_t, 32>(seed, 32),
                       std::span<const uint8_t, 32>(seed + 32, 32), ek, dk);
    std::array<uint8_t, tls::mlkem::kCiphertextLen> ct;
    std::array<uint8_t, 32> key;
    tls::mlkem::encaps(ek, std::span<const uint8_t, 32>(seed + 64, 32), ct, key);
    for (auto _ : state) tls::mlkem::decaps(dk, ct, key);
}

}  // namespace

BENCHMARK(MlKemKeyGen)->Unit(benchmark::kMicrosecond);
BENCHMARK(MlKemDecaps)->Unit(benchmark::kMicrosecond);
// Wall time is used because much of each iteration is spent waiting for the server process, which
// this process's CPU time would leave out.
BENCHMARK(Handshake)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(Download)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK_MAIN();
