// Sequential HTTPS requests of the direct sender against local servers, beside
// curl doing the same requests one process at a time. Both pay for a fresh
// connection (TCP + TLS) per request; curl also pays for starting a process.
//   build/src/hosts/hosts_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hosts/send.hpp"
#include "net/net_testing.hpp"

using namespace ovrin;
namespace nt = ovrin::net::testing;

namespace {

// Constructing this starts both servers, so a Servers object in existence means the launches have
// been done. The two are made to give the same 1024-byte body, which lets the benchmarks compare
// protocols rather than payloads.
struct Servers {
    uint16_t h2Port = 0;
    std::unique_ptr<nt::Child> nghttpd;
    std::unique_ptr<nt::TlsServer> h1;
    Servers() {
        const auto& p = nt::pki();
        std::string dir = p.dir + "/bench";
        std::filesystem::create_directories(dir);
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before nghttpd is launched.
        std::ofstream(dir + "/small") << std::string(1024, 's');
        h2Port = nt::freePort();
        nghttpd = std::make_unique<nt::Child>(std::vector<std::string>{
            "nghttpd", "-a", "127.0.0.1", "-d", dir, std::to_string(h2Port), p.key, p.cert});
        nt::waitForPort(h2Port);
        h1 = std::make_unique<nt::TlsServer>([](nt::Peer& peer) {
            nt::Peer::Req rq;
            if (peer.readRequest(rq)) peer.write(nt::answer(200, std::string(1024, 's')));
        });
    }
    std::string host(bool http2) const {
        return "localhost:" + std::to_string(http2 ? h2Port : h1->port());
    }
};

// The servers start on the first call, which both benchmarks make before their timing loop, so
// startup is not measured.
Servers& servers() {
    static Servers s;
    return s;
}

void BM_Direct(benchmark::State& state) {
    bool http2 = state.range(0) == 2;
    auto send = hosts::Direct(nullptr, nullptr);
    hosts::Request req{"GET", "/small"};
    req.Timeout = std::chrono::seconds(5);
    std::string host = servers().host(http2);
    base::Context ctx;
    for (auto _ : state) {
        auto r = send(ctx, host, req, "");
        // The test of r comes first, so the answer is read only after a successful send.
        if (!r || r->Status != 200 || r->Body.size() != 1024) {
            state.SkipWithError(r ? "bad answer" : r.error().message().c_str());
            return;
        }
    }
    // kIsRate divides by the measured time: 300 iterations in 1.5 s are shown as 200 req/s.
    state.counters["req/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Curl(benchmark::State& state) {
    bool http2 = state.range(0) == 2;
    std::string url = "https://" + servers().host(http2) + "/small";
    std::string ca = nt::pki().caCert;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            // With -f curl exits non-zero on an HTTP error status, so the parent's exit check
            // catches bad answers too.
            execlp("curl", "curl", "-sf", "-o", "/dev/null", "--cacert", ca.c_str(),
                   http2 ? "--http2" : "--http1.1", url.c_str(), nullptr);
            // Reached only if exec fails. _exit skips the exit handlers and static destructors,
            // which in this forked copy would otherwise run against the parent's servers.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.counters["req/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Arg 2: HTTP/2 to nghttpd; arg 1: HTTP/1.1 to the loopback test server.
BENCHMARK(BM_Direct)->Arg(2)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time matters here: curl's work happens in a child process, which the benchmark's own CPU
// time would leave out.
BENCHMARK(BM_Curl)->Arg(2)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
