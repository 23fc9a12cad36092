// Bulk data through the XHTTP handler (stream-one over h2c, VLESS to a TCP
// target on loopback) against nghttpd serving or taking the same bytes, both
// driven by the tree's HTTP/2 client over loopback TCP in the same run.
//
//   build/tools/reality-server/bench_xhttp
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http.hpp"
#include "net/listener.hpp"
#include "net/net_testing.hpp"
#include "reality-server/xhttp.hpp"

using namespace ovrin;
using namespace ovrin::reality;

namespace {

// 64 MiB, an exact multiple of the 64 KiB buffer in Target, so its send loop makes 1024 writes and
// does not overshoot.
constexpr size_t kBulk = 64 << 20;
// Used both as the handler's only user and in the header that request() builds; the two must agree
// for the handler to accept the request.
constexpr const char* kId = "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

base::AddrPort loopback() {
    return *base::AddrPort::parse("127.0.0.1:0");
}

// A target that sends kBulk bytes to a connection opening with "SRC\n" and
// reads any other to its end.
class Target {
  public:
    Target() : l_(std::move(*net::Listener::listen(loopback()))) {
        // Started in the body, once l_ is set, because the thread uses l_ at once.
        t_ = std::thread([this] {
            for (;;) {
                auto c = l_->accept();
                if (!c) return;
                // The thread shares ownership of its connection and touches no member, so it can
                // be detached and may outlive the Target.
                std::thread([c = std::shared_ptr<net::Conn>(std::move(*c))] {
                    std::vector<uint8_t> buf(1 << 16);
                    auto n = c->read(buf);
                    // Only the first read is examined, and it must hold all four marker bytes to
                    // select sending.
                    if (n && *n >= 4 && std::memcmp(buf.data(), "SRC\n", 4) == 0) {
                        std::fill(buf.begin(), buf.end(), 'd');
                        for (size_t sent = 0; sent < kBulk; sent += buf.size())
                            if (!c->write(buf)) break;
                    } else {
                        // The first read's bytes are already dropped; this drains the rest so that
                        // the sender is not held up by a full window.
                        while (c->read(buf)) {
                        }
                    }
                    (void)c->closeWrite();
                    c->close();
                }).detach();
            }
        });
    }
    // Closing the listener makes accept fail, which is the accept thread's only way out, so it has
    // to come before the join.
    ~Target() {
        l_->close();
        t_.join();
    }
    uint16_t port() const { return l_->addr().port(); }

  private:
    std::unique_ptr<net::Listener> l_;
    std::thread t_;
};

// The handler on plain TCP, one thread per connection.
class H2c {
  public:
    H2c() : l_(std::move(*net::Listener::listen(loopback()))) {
        xhttp::Options o;
        o.path = "/p/";
        o.vless.users = {*vless::parseId(kId)};
        // Target's port is known only at run time, so the rule admits every port on 127.0.0.1.
        o.vless.policy = *Policy::parse({"127.0.0.1:*"});
        h_ = xhttp::handler(std::move(o));
        t_ = std::thread([this] {
            for (;;) {
                auto c = l_->accept();
                if (!c) return;
                // Only the accept thread appends here, so the vector needs no lock as long as
                // others wait for that thread to end.
                conns_.emplace_back([this, c = std::shared_ptr<net::Conn>(std::move(*c))] {
                    // Plain TCP has no TLS handshake to describe, so the handler gets a default
                    // Session.
                    h_(base::Context(), *c, Session{});
                    c->close();
                });
            }
        });
    }
    // The order matters: closing ends the accept loop, joining t_ makes sure nothing more is
    // appended to conns_, and then the connection threads are joined because they still use h_.
    ~H2c() {
        l_->close();
        t_.join();
        for (auto& t : conns_) t.join();
    }
    uint16_t port() const { return l_->addr().port(); }

  private:
    std::unique_ptr<net::Listener> l_;
    Handler h_;
    std::thread t_;
    std::vector<std::thread> conns_;
};

// nghttpd without TLS on a directory holding a kBulk file and a small one.
class Nghttpd {
  public:
    Nghttpd()
        : dir_(std::filesystem::temp_directory_path() /
               ("bench-xhttp-" + std::to_string(getpid()))),
          port_(net::testing::freePort()) {
        std::filesystem::create_directories(dir_);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before nghttpd starts.
        std::ofstream(dir_ / "bulk", std::ios::binary) << std::string(kBulk, 'd');
        std::ofstream(dir_ / "small") << "ok";
        child_ = std::make_unique<net::testing::Child>(std::vector<std::string>{
            "nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir_.string(), std::to_string(port_)});
        // Waits until the child listens, since the first dial would otherwise race its start.
        net::testing::waitForPort(port_);
    }
    ~Nghttpd() {
        // The child is stopped first so that it no longer serves from the directory being removed.
        child_.reset();
        std::filesystem::remove_all(dir_);
    }
    uint16_t port() const { return port_; }

  private:
    std::filesystem::path dir_;
    uint16_t port_;
    std::unique_ptr<net::testing::Child> child_;
};

// A VLESS request header for TCP to 127.0.0.1:port.
std::string request(uint16_t port) {
    // The header is 26 bytes: version 0, the 16-byte id, no addons, command 1 for TCP, the port,
    // then address type 1 and four IPv4 bytes. Port 8080 is sent high byte first, as 1f 90. The
    // explicit lengths keep the zero bytes, at which a plain C string would end.
    auto id = *vless::parseId(kId);
    std::string r(1, '\0');
    r.append(id.begin(), id.end());
    r += std::string("\0\x01", 2);
    r.push_back(static_cast<char>(port >> 8));
    r.push_back(static_cast<char>(port));
    r += std::string("\x01\x7f\x00\x00\x01", 5);
    return r;
}

// Runs `req` on a fresh client per iteration and counts `bytes` each time.
void drive(benchmark::State& state, uint16_t port, const net::HttpRequest& req, size_t bytes) {
    // The dial and the HTTP/2 client are made once, outside the timed loop, and all iterations
    // share that connection; each one is a new request on it.
    auto c = net::Dialer{}.dial(base::Context(), {*base::Addr::parse("127.0.0.1"), port});
    if (!c) return state.SkipWithError("dial");
    net::Http2Client h(**c);
    for (auto _ : state) {
        size_t got = 0;
        auto head = h.roundTrip(req, [&](const net::HttpHead&) -> base::Result<net::BodySink> {
            // The body is counted and dropped, so storing it does not weigh on the result.
            return net::BodySink([&](std::span<const uint8_t> b) -> base::Status {
                got += b.size();
                return {};
            });
        });
        if (!head || head->Status != 200) return state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(got);
    }
    // The rate uses the caller's figure, not got, because in an upload the bulk goes out in the
    // request and the sink sees only the answer.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DownloadOurs(benchmark::State& state) {
    // Declared before the handler and so destroyed after it: the target is still there while the
    // handler's connections wind down.
    Target target;
    H2c srv;
    // What follows the VLESS header is payload for the target, which therefore sees the marker
    // first and starts sending.
    drive(state, srv.port(), {"POST", "localhost", "/p/", {}, request(target.port()) + "SRC\n"},
          kBulk);
}
void BM_DownloadNghttpd(benchmark::State& state) {
    Nghttpd srv;
    drive(state, srv.port(), {"GET", "localhost", "/bulk", {}, ""}, kBulk);
}
void BM_UploadOurs(benchmark::State& state) {
    Target target;
    H2c srv;
    // The payload of 'u' bytes does not match the marker, so the target just reads it to the end.
    drive(state, srv.port(),
          {"POST", "localhost", "/p/", {}, request(target.port()) + std::string(kBulk, 'u')},
          kBulk);
}
void BM_UploadNghttpd(benchmark::State& state) {
    Nghttpd srv;
    // The request names the two-byte file so that the answer adds next to nothing to the bytes
    // moved.
    drive(state, srv.port(), {"POST", "localhost", "/small", {}, std::string(kBulk, 'u')}, kBulk);
}

}  // namespace

// Wall time again covers work done outside the benchmark's own thread, in server threads here and
// in a child process for nghttpd.
BENCHMARK(BM_DownloadOurs)->Name("Download/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadNghttpd)
    ->Name("Download/nghttpd")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadOurs)->Name("Upload/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadNghttpd)->Name("Upload/nghttpd")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
