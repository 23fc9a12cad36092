// Our TLS 1.3 server against OpenSSL's, both driven by the same OpenSSL
// client over loopback TCP: full handshakes, and bulk data from the client
// (what a tunnel's upload costs the server).
//
//   build/tools/reality-server/bench_tls
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "net/listener.hpp"
#include "reality-server/cert.hpp"
#include "reality-server/server.hpp"
#include "reality-server/tls13.hpp"

using namespace ovrin;
using namespace ovrin::reality;

namespace {

// Built on the first call and shared by both servers, so they present the same key and certificate
// and later connections do not pay for making them.
const CertTemplate& cert() {
    static const CertTemplate c = *CertTemplate::make("bench.test");
    return c;
}

// Version, cipher suite and group are pinned to one choice each, here and in serverCtx, so both
// servers negotiate the same cryptography. OpenSSL clients do not verify the peer by default,
// which lets the self-signed certificate through.
SSL_CTX* clientCtx() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set1_groups_list(c, "X25519");
        return c;
    }();
    return ctx;
}

SSL_CTX* serverCtx() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set1_groups_list(c, "X25519");
        // OpenSSL would otherwise send session tickets after each TLS 1.3 handshake, extra work
        // that is not part of the comparison.
        SSL_CTX_set_num_tickets(c, 0);
        // d2i_X509 advances the pointer it is given, so it gets a local copy.
        const uint8_t* p = cert().der().data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert().der().size()));
        SSL_CTX_use_certificate(c, x);
        SSL_CTX_use_PrivateKey(c, static_cast<EVP_PKEY*>(cert().key().pkey()));
        // The context holds its own reference to the certificate, so this one is released here.
        // The private key stays owned by cert().
        X509_free(x);
        return c;
    }();
    return ctx;
}

// Returns a blocking descriptor that the caller must close. TCP_NODELAY keeps small handshake
// messages from waiting for acknowledgements.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
}

// 1 MiB: what one upload iteration writes and one full download iteration reads at the least.
constexpr size_t kChunk = 1 << 20;

// One server connection, ours or OpenSSL's: it reads until the client ends,
// or with `send` writes until the client goes.
void serveOurs(net::Listener& l, bool send) {
    // Handles a single connection and returns. A failed accept also returns, which lets the
    // handshake benchmark's loop look at its done flag again.
    auto c = l.accept();
    if (!c) return;
    HelloCollector col;
    auto st = collectHello(**c, col);
    if (!st) return;
    auto hello = parseClientHello(col.flight().message);
    if (!hello) return;
    HandshakeConfig hc;
    hc.key = &cert().key();
    // The certificate goes out with its own Ed25519 signature, not through signedFor: no client
    // recognition takes part in this measurement.
    hc.certificate = cert().der();
    // The flight is moved away here, so the hello has to be parsed from it beforehand.
    auto tls = serverHandshake(*c, std::move(col.flight()), *hello, hc);
    if (!tls) return;
    if (send) {
        std::vector<uint8_t> chunk(kChunk, 'y');
        // There is no byte limit: the failed write after the client has gone is the normal end.
        while ((*tls)->write(chunk)) {
        }
        return;
    }
    std::vector<uint8_t> buf(64 * 1024);
    while ((*tls)->read(buf)) {
    }
}

void serveOpenSsl(net::Listener& l, bool send) {
    auto c = l.accept();
    if (!c) return;
    // The duplicate can be closed below while c keeps its own descriptor. Both refer to the same
    // socket, so the options and blocking mode set here apply to both.
    int fd = ::dup(static_cast<int>((*c)->handle()));
    // OpenSSL drives a blocking descriptor of its own.
    struct timeval tv {
        // Ten seconds without data make a blocking read fail, so a silent client cannot hold this
        // thread for good.
        10, 0
    };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Zero turns non-blocking mode off; with it on, SSL_accept and SSL_read could return early
    // only because no data had arrived yet.
    int on = 0;
    ::ioctl(fd, FIONBIO, &on);
    SSL* ssl = SSL_new(serverCtx());
    SSL_set_fd(ssl, fd);
    // SSL_accept is the left operand and so runs in both modes. The else branch is reached after a
    // failed handshake as well as when send is false, and SSL_is_init_finished tells the two
    // apart.
    if (SSL_accept(ssl) == 1 && send) {
        std::vector<char> chunk(kChunk, 'y');
        while (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) > 0) {
        }
    } else if (SSL_is_init_finished(ssl)) {
        std::vector<char> buf(64 * 1024);
        while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
    }
    SSL_free(ssl);
    ::close(fd);
}

template <bool Ours>
void BM_Handshake(benchmark::State& state) {
    // Port 0 lets the system pick a free port, which is then read back from the listener.
    auto l = std::move(*net::Listener::listen(*base::AddrPort::parse("127.0.0.1:0")));
    uint16_t port = l->addr().port();
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done) Ours ? serveOurs(*l, false) : serveOpenSsl(*l, false);
    });
    // Each iteration times the TCP connect, the handshake and the client's teardown together.
    for (auto _ : state) {
        int fd = connectTo(port);
        SSL* ssl = SSL_new(clientCtx());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
        // Sends close_notify without waiting for the server's, which ends the server's read loop
        // and frees it for the next accept.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
    // The flag is set before the close wakes accept, so the server thread finds it set and leaves
    // its loop instead of accepting on a closed listener.
    done = true;
    l->close();
    server.join();
}

template <bool Ours>
void BM_Upload(benchmark::State& state) {
    auto l = std::move(*net::Listener::listen(*base::AddrPort::parse("127.0.0.1:0")));
    // One connection carries the whole run, and its handshake is finished before the timed loop
    // starts.
    std::thread server([&] { Ours ? serveOurs(*l, false) : serveOpenSsl(*l, false); });
    int fd = connectTo(l->addr().port());
    SSL* ssl = SSL_new(clientCtx());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    std::vector<char> chunk(kChunk, 'x');
    for (auto _ : state) {
        if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(chunk.size()));
    // The server reads until the client ends, so the connection must be closed before the join or
    // the join would not return.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    server.join();
}

template <bool Ours>
void BM_Download(benchmark::State& state) {
    auto l = std::move(*net::Listener::listen(*base::AddrPort::parse("127.0.0.1:0")));
    std::thread server([&] { Ours ? serveOurs(*l, true) : serveOpenSsl(*l, true); });
    int fd = connectTo(l->addr().port());
    SSL* ssl = SSL_new(clientCtx());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        // Reads until a full kChunk has arrived. Bytes beyond it are not carried over: the next
        // iteration counts from zero again.
        for (size_t got = 0; got < kChunk;) {
            int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kChunk));
    // The server is still writing at this point. Shutting the socket both ways makes its next
    // writes fail, which is what ends its loop and lets the join return.
    SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    server.join();
}

}  // namespace

// Wall time is used because the work is shared with a server thread, whose CPU time the
// benchmark's default per-thread clock would leave out.
BENCHMARK(BM_Handshake<true>)->Name("Handshake/ours")->UseRealTime();
BENCHMARK(BM_Handshake<false>)->Name("Handshake/openssl")->UseRealTime();
BENCHMARK(BM_Upload<true>)->Name("Upload/ours")->UseRealTime();
BENCHMARK(BM_Upload<false>)->Name("Upload/openssl")->UseRealTime();
BENCHMARK(BM_Download<true>)->Name("Download/ours")->UseRealTime();
BENCHMARK(BM_Download<false>)->Name("Download/openssl")->UseRealTime();

int main(int argc, char** argv) {
    // OpenSSL's server writes to a socket the client has closed.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
