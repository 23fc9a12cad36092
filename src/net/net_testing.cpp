#include "net/net_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ovrin::net::testing {

namespace {

int run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(int rc, const char* what) {
    if (rc != 0) {
        std::fprintf(stderr, "test pki: %s failed\n", what);
        std::abort();
    }
}

Pki makePki() {
    Pki p;
    char tmpl[] = "/tmp/ovrin-pki-XXXXXX";
    p.dir = mkdtemp(tmpl);
    auto f = [&](const char* n) { return p.dir + "/" + n; };
    p.caCert = f("ca.pem");
    p.cert = f("leaf.pem");
    p.key = f("leaf.key");
    p.untrustedCert = f("self.pem");
    p.untrustedKey = f("self.key");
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
    setenv("SSL_CERT_FILE", p.caCert.c_str(), 1);
    // Test servers write to peers that may have gone.
    signal(SIGPIPE, SIG_IGN);
    unsetenv("SSL_CERT_DIR");
    return p;
}

int listenLoopback(uint16_t port, uint16_t* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    if (bound) *bound = ntohs(a.sin_port);
    return fd;
}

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

uint16_t freePort() {
    uint16_t port = 0;
    int fd = listenLoopback(0, &port);
    ::close(fd);
    return port;
}

bool waitForPort(uint16_t port, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd) {
    pid_ = fork();
    if (pid_ == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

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
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    out.method = first.substr(0, sp1);
    out.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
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
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
}

TlsServer::TlsServer(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(opts) {
    const Pki& p = pki();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_,
                                       opts.untrusted ? p.untrustedCert.c_str() : p.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, opts.untrusted ? p.untrustedKey.c_str() : p.key.c_str(),
                                SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(ctx_, selectAlpn, opts.offerH2 ? this : nullptr);
    listen_ = listenLoopback(opts.port, &port_);
    acceptor_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::lock_guard lk(mu_);
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
}

void TlsServer::serve() {
    for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        ++connections_;
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, fd] {
            if (opts_.delayBeforeHandshakeMs > 0)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(opts_.delayBeforeHandshakeMs));
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                Peer peer(ssl, fd);
                handler_(peer);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        });
    }
}

std::string answer(int status, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& header) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : header) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace ovrin::net::testing
