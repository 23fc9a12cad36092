/*
 * Makes a throwaway set of certificates with the openssl command and runs loopback servers, TLS or
 * plain, that hand their connections to a callback. Platform work goes through os::, where start()
 * must precede the first socket or process. A TlsServer takes its files from pki(), accepts on one
 * thread and gives each connection it serves a worker, which does the handshake and passes the
 * handler a Peer. Server destructors wake the accepting thread, join the threads and only then
 * release what those threads use.
 */
#include "net/net_testing.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "net/net_testing_os.hpp"

namespace ovrin::net::testing {

namespace {

void must(int rc, const char* what) {
    if (rc != 0) {
        std::fprintf(stderr, "test pki: %s failed\n", what);
        std::abort();
    }
}

Pki makePki() {
    Pki p;
    os::start();
    p.dir = os::makeTempDir("ovrin-pki-");
    auto f = [&](const char* n) { return p.dir + "/" + n; };
    p.caCert = f("ca.pem");
    p.cert = f("leaf.pem");
    p.key = f("leaf.key");
    p.untrustedCert = f("self.pem");
    p.untrustedKey = f("self.key");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(f("ext.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                   "basicConstraints=CA:FALSE\n"
                                   "extendedKeyUsage=serverAuth\n";
    must(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", f("ca.key"), "-out", p.caCert, "-days", "2", "-subj",
              "/CN=ovrin test ca"}),
         "ca");
    must(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", p.key, "-out", f("leaf.csr"), "-subj", "/CN=localhost"}),
         "csr");
    must(run({"openssl", "x509", "-req", "-in", f("leaf.csr"), "-CA", p.caCert, "-CAkey",
              f("ca.key"), "-CAcreateserial", "-out", p.cert, "-days", "2", "-extfile",
              f("ext.cnf")}),
         "leaf");
    must(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", p.untrustedKey, "-out", p.untrustedCert, "-days", "2", "-subj",
              "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}),
         "self-signed");
    // OpenSSL's default verify paths read both variables; dropping the second keeps a folder named
    // by the caller's environment from adding roots.
    os::setEnv("SSL_CERT_FILE", p.caCert.c_str());
    os::unsetEnv("SSL_CERT_DIR");
    return p;
}

// Walks the client's ALPN list, where a length byte precedes each name. For 2 "h2" 8 "http/1.1"
// and a null `arg`, the name at i = 0 does not match, i moves to 3, and `out` is set to in + 4
// with length 8. It points into the client's list; nothing is copied here.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
    bool h2 = arg != nullptr;
    for (unsigned i = 0; i < inlen;) {
        unsigned len = in[i];
        std::string_view p(reinterpret_cast<const char*>(in + i + 1), len);
        if ((h2 && p == "h2") || (!h2 && p == "http/1.1")) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

const Pki& pki() {
    // Removed at exit; servers using its files are statics made after it, so
    // they are gone by then.
    struct Holder {
        Pki p = makePki();
        ~Holder() {
            std::error_code ec;
            std::filesystem::remove_all(p.dir, ec);
        }
    };
    static const Holder h;
    return h.p;
}

void setEnv(const char* name, const std::string& value) {
    os::setEnv(name, value.c_str());
}

int run(const std::vector<std::string>& argv, const std::string& out) {
    os::start();
    return os::run(argv, out);
}

// `port` stays 0 when no listener could be made, and os::close() ignores kNoSocket. Nothing
// reserves the port after the return.
uint16_t freePort() {
    os::start();
    uint16_t port = 0;
    os::close(os::listenLoopback(0, &port));
    return port;
}

// Each probe is a real connection, closed at once. A PlainServer would spend its only accept on
// it, and a TlsServer counts it.
bool waitForPort(uint16_t port, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    os::start();
    while (std::chrono::steady_clock::now() < end) {
        if (os::connectLoopback(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out) {
    os::start();
    auto p = os::spawn(argv, cwd, out);
    pid_ = static_cast<int>(p.id);
    handle_ = p.handle;
}

Child::~Child() {
    os::Process p{pid_, handle_};
    os::stop(p);
}

long Socket::read(void* buf, size_t len) {
    return os::recv(fd_, buf, len);
}

bool Socket::write(std::string_view data) {
    while (!data.empty()) {
        long n = os::send(fd_, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

PlainServer::PlainServer(std::function<void(Socket&)> fn) {
    os::start();
    listen_ = os::listenLoopback(0, &port);
    t_ = std::thread([this, fn = std::move(fn)] {
        os::Socket c = os::accept(listen_);
        if (c != os::kNoSocket) {
            Socket s(c);
            fn(s);
            os::close(c);
        }
    });
}

void PlainServer::join() {
    if (t_.joinable()) t_.join();
}

PlainServer::~PlainServer() {
    // The thread may still sit in accept(), so it is woken first and joined before the listener is
    // released. A running `fn` is waited for too.
    os::stopListening(listen_);
    join();
    os::releaseListener(listen_);
}

// Bytes read past this request stay in buf_ for the next call. Pass a fresh Req each time: headers
// are added to its map, and an old content-length would count for a new request without one.
bool Peer::readRequest(Req& out) {
    char tmp[16384];
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // "GET /a HTTP/1.1" has sp1 = 3 and sp2 = 6, so the path is the 2 characters from 4.
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    out.method = first.substr(0, sp1);
    out.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The head was cut before its final line break, so the last header line has none.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(c));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        out.header[name] = value;
        pos = e + 2;
    }
    size_t length =
        out.header.count("content-length") ? std::stoul(out.header["content-length"]) : 0;
    while (buf_.size() < length) {
        int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
    }
    out.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
}

bool Peer::write(std::string_view data) {
    while (!data.empty()) {
        int n =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Peer::reset() {
    // The linger setting acts when the worker closes the socket after the handler. The shutdown
    // keeps the SSL_shutdown() that runs before that close from sending an alert.
    os::lingerZero(fd_);
    os::shutdownBoth(fd_);
}

TlsServer::TlsServer(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(opts) {
    // Must come before the listener: pki() is what calls os::start() here.
    const Pki& p = pki();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_,
                                       opts.untrusted ? p.untrustedCert.c_str() : p.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, opts.untrusted ? p.untrustedKey.c_str() : p.key.c_str(),
                                SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(ctx_, selectAlpn, opts.offerH2 ? this : nullptr);
    listen_ = os::listenLoopback(opts.port, &port_);
    acceptor_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    // Set before the wake-up, so that a connection accepted from now on is closed, not served.
    // Once the acceptor is joined no worker can be added, and ctx_ is freed after the last of them
    // ends.
    stop_ = true;
    os::stopListening(listen_);
    acceptor_.join();
    os::releaseListener(listen_);
    std::lock_guard lk(mu_);
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
}

void TlsServer::serve() {
    for (;;) {
        os::Socket fd = os::accept(listen_);
        if (fd == os::kNoSocket || stop_) {
            if (fd != os::kNoSocket) os::close(fd);
            return;
        }
        // Counted before the handshake, so clients that refuse the certificate are included.
        ++connections_;
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, fd] {
            if (opts_.delayBeforeHandshakeMs > 0)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(opts_.delayBeforeHandshakeMs));
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, static_cast<int>(fd));
            if (SSL_accept(ssl) == 1) {
                Peer peer(ssl, fd);
                handler_(peer);
                SSL_shutdown(ssl);
            }
            // SSL_set_fd() does not pass ownership of the socket, so it is closed separately.
            SSL_free(ssl);
            os::close(fd);
        });
    }
}

// answer(200, "ok") gives the line "HTTP/1.1 200 X", then "Content-Length: 2", a blank line and
// "ok". `header` must not hold a Content-Length of its own, or it would be sent twice.
std::string answer(int status, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& header) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : header) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace ovrin::net::testing
