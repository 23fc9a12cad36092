/*
 * Builds a client TLS connection on top of an existing stream. OpenSSL never touches that stream:
 * fill() feeds received bytes into one memory BIO, and flushLocked() carries queued records from
 * the other to the stream. tlsClient() sets up name checks and ALPN, then runs the handshake under
 * a context before handing the connection out. One mutex guards the OpenSSL state and is released
 * around stream I/O, while a second keeps outgoing records in order. When both are needed, the
 * write mutex is taken first.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/sync.hpp"

namespace ovrin::net {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Empties the calling thread's OpenSSL error queue, oldest entry first, joining entries as "first;
// second". The result is empty when nothing was queued, so callers supply their own fallback text.
std::string sslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// One client context for the process: loading the trusted roots is costly
// and they do not change while we run.
SSL_CTX* clientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(c);
        // With a null callback OpenSSL's own verdict stands, and a certificate that fails
        // verification aborts the handshake.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        // Lets SSL_read carry on past records without application data, such as session tickets,
        // instead of returning early.
        SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
        return c;
    }();
    return ctx;
}

class OpenSslConn final : public TlsConn {
  public:
    // Takes ownership of the stream and of ssl. The BIO pointers are only borrowed, since ssl
    // already owns them.
    OpenSslConn(ConnPtr inner, SSL* ssl, BIO* in, BIO* out)
        : inner_(std::move(inner)), ssl_(ssl), in_(in), out_(out) {}
    ~OpenSslConn() override {
        inner_->close();
        SSL_free(ssl_);  // frees both BIOs
    }

    Status handshake() {
        for (;;) {
            int r, err = SSL_ERROR_NONE;
            {
                base::Lock lk(sslMu_);
                // SSL_get_error also looks at this thread's error queue, so a stale entry could
                // make a plain WANT_READ look like a fatal error.
                ERR_clear_error();
                r = SSL_do_handshake(ssl_);
                if (r != 1) err = SSL_get_error(ssl_, r);
            }
            // Flushes before looking at the result. The ClientHello must leave before fill() waits
            // for the answer, the last handshake message is still queued when r is 1, and a
            // failure may have queued an alert.
            if (auto st = flush(); !st) return st;
            if (r == 1) return {};
            if (err == SSL_ERROR_WANT_READ) {
                if (auto st = fill(); !st) return st;
                continue;
            }
            // The verify result names the actual reason, such as an expired certificate, where the
            // error queue only reports a general verification failure.
            long v;
            {
                base::Lock lk(sslMu_);
                v = SSL_get_verify_result(ssl_);
            }
            if (v != X509_V_OK)
                return base::fail(std::string("tls: certificate not trusted: ") +
                                  X509_verify_cert_error_string(v));
            std::string e = sslErrors();
            return base::fail("tls: handshake failed" + (e.empty() ? "" : ": " + e));
        }
    }

    Result<size_t> read(std::span<uint8_t> buf) override {
        // A zero-length SSL_read could not be told apart from a failure or the end of the stream.
        if (buf.empty()) return 0;
        for (;;) {
            int r, err;
            bool pending;
            {
                base::Lock lk(sslMu_);
                ERR_clear_error();
                r = SSL_read(ssl_, buf.data(),
                             static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
                err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
                // Reading may queue records for the peer (key updates, alerts).
                pending = BIO_ctrl_pending(out_) > 0;
            }
            // Done after sslMu_ is released, because flushShared() may take writeMu_, which must
            // come before sslMu_.
            if (pending) {
                if (auto st = flushShared(); !st) return base::fail(st.error());
            }
            if (r > 0) return static_cast<size_t>(r);
            // The peer sent close_notify, so this is an orderly end of its data.
            if (err == SSL_ERROR_ZERO_RETURN) return base::fail(base::kEndOfStream);
            if (err == SSL_ERROR_WANT_READ) {
                auto st = fill();
                if (!st) {
                    // The peer closed without close_notify; report the end as it is.
                    return base::fail(st.error());
                }
                continue;
            }
            std::string e = sslErrors();
            return base::fail("tls: read: " + (e.empty() ? "error " + std::to_string(err) : e));
        }
    }

    Status write(std::span<const uint8_t> data) override {
        if (auto st = writeLocked(data); !st) return st;
        return flushShared();
    }

    // Takes writeMu_ itself and holds it for the whole span, so concurrent writes cannot mix their
    // data. Other threads may queue records meanwhile, which is why write() calls flushShared()
    // once the mutex is free.
    Status writeLocked(std::span<const uint8_t> data) OVRIN_EXCLUDES(writeMu_) {
        base::Lock wl(writeMu_);
        while (!data.empty()) {
            int r;
            {
                base::Lock lk(sslMu_);
                ERR_clear_error();
                // At most 1 MiB is encrypted before each flush, which bounds what piles up in
                // out_: 2.5 MiB goes as 1, 1 and 0.5 MiB.
                r = SSL_write(ssl_, data.data(),
                              static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
                if (r <= 0) {
                    std::string e = sslErrors();
                    return base::fail("tls: write: " + (e.empty() ? "failed" : e));
                }
            }
            data = data.subspan(static_cast<size_t>(r));
            if (auto st = flushLocked(); !st) return st;
        }
        return {};
    }

    Status closeWrite() override {
        {
            base::Lock wl(writeMu_);
            {
                base::Lock lk(sslMu_);
                // Queues close_notify, which must reach the stream before inner_->closeWrite()
                // ends the sending side.
                SSL_shutdown(ssl_);
            }
            if (auto st = flushLocked(); !st) return st;
        }
        if (auto st = flushShared(); !st) return st;
        return inner_->closeWrite();
    }

    // Takes neither mutex, so it need not wait for a writer that holds writeMu_ while blocked on
    // the stream. No close_notify is sent.
    void close() override { inner_->close(); }
    void interrupt() override { inner_->interrupt(); }
    // Bounds only waits on the stream: data OpenSSL can already decrypt is returned without
    // reading from it.
    void setReadDeadline(std::optional<base::SteadyTime> t) override { inner_->setReadDeadline(t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        inner_->setWriteDeadline(t);
    }
    std::optional<base::AddrPort> localAddr() const override { return inner_->localAddr(); }
    std::optional<base::AddrPort> remoteAddr() const override { return inner_->remoteAddr(); }
    Handle handle() const override { return inner_->handle(); }

    std::string alpn() const override {
        base::Lock lk(sslMu_);
        const unsigned char* p = nullptr;
        unsigned n = 0;
        SSL_get0_alpn_selected(ssl_, &p, &n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::string version() const override {
        base::Lock lk(sslMu_);
        return SSL_get_version(ssl_);
    }

  private:
    // Drains queued records unless another thread holds the write side; that
    // thread looks again after letting go, so no record is left behind. A
    // reader never waits for a writer here: the writer may itself be waiting
    // for the peer, which may be waiting for us to read.
    Status flushShared() {
        for (;;) {
            {
                base::Lock lk(sslMu_);
                if (BIO_ctrl_pending(out_) == 0) return {};
            }
            if (!writeMu_.try_lock()) return {};
            auto st = flushLocked();
            writeMu_.unlock();
            if (!st) return st;
        }
    }
    // Moves whatever OpenSSL has queued for the peer onto the stream.
    Status flush() {
        base::Lock wl(writeMu_);
        return flushLocked();
    }
    // Copies in pieces of up to 16384 bytes, so 40000 queued bytes go out as 16384, 16384 and
    // 7232. Pieces need not match record boundaries, because writeMu_ stays held until the BIO is
    // empty.
    Status flushLocked() OVRIN_REQUIRES(writeMu_) {
        uint8_t buf[16384];
        for (;;) {
            int n;
            {
                base::Lock lk(sslMu_);
                n = BIO_read(out_, buf, sizeof buf);
            }
            if (n <= 0) return {};
            // sslMu_ is free here, so a reader can go on decrypting while this write blocks.
            if (auto st = inner_->write(std::span<const uint8_t>(buf, static_cast<size_t>(n))); !st)
                return st;
        }
    }
    // Feeds the next bytes from the stream to OpenSSL.
    Status fill() {
        uint8_t buf[16384];
        // Reads without sslMu_; otherwise a reader waiting for the peer would stall every writer.
        auto n = inner_->read(buf);
        if (!n) return base::fail(n.error());
        base::Lock lk(sslMu_);
        BIO_write(in_, buf, static_cast<int>(*n));
        return {};
    }

    ConnPtr inner_;
    // Keeps records in order on the stream.
    base::Mutex writeMu_ OVRIN_ACQUIRED_BEFORE(sslMu_);
    // OpenSSL's connection and its two memory BIOs are used under it only.
    mutable base::Mutex sslMu_;
    SSL* ssl_ OVRIN_GUARDED_BY(sslMu_);
    BIO* in_ OVRIN_GUARDED_BY(sslMu_);
    BIO* out_ OVRIN_GUARDED_BY(sslMu_);
};

}  // namespace

Result<std::unique_ptr<TlsConn>> tlsClient(const base::Context& ctx, ConnPtr inner,
                                           const TlsConfig& cfg) {
    SSL* ssl = SSL_new(clientContext());
    if (!ssl) return base::fail("tls: " + sslErrors());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // An empty input BIO then means "try again later" rather than end of file, which is what makes
    // OpenSSL report WANT_READ and lets the loops call fill().
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    // Taken before the move; it stays valid because conn keeps the same object alive.
    Conn& raw = *inner;
    // From here on, each failure return destroys conn, which closes the stream and frees ssl with
    // both BIOs.
    auto conn = std::make_unique<OpenSslConn>(std::move(inner), ssl, in, out);
    SSL_set_connect_state(ssl);

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (auto ip = base::Addr::parse(cfg.ServerName)) {
        // The zone is local to this host and is dropped, so fe80::1%eth0 is checked as fe80::1.
        X509_VERIFY_PARAM_set1_ip_asc(param, ip->withoutZone().toString().c_str());
    } else if (!cfg.ServerName.empty()) {
        // A wildcard must fill a whole label: *.example.com can match, f*.example.com cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, cfg.ServerName.c_str(), cfg.ServerName.size()) !=
                1 ||
            SSL_set_tlsext_host_name(ssl, cfg.ServerName.c_str()) != 1)
            return base::fail("tls: bad server name " + cfg.ServerName);
    } else {
        return base::fail("tls: no server name");
    }
    if (!cfg.ALPN.empty()) {
        // ALPN's wire form puts a length byte before each name, hence the limit of 255. {"h2",
        // "http/1.1"} becomes 3 + 9 = 12 bytes.
        std::string wire;
        for (const auto& p : cfg.ALPN) {
            if (p.empty() || p.size() > 255) return base::fail("tls: bad protocol name");
            wire += static_cast<char>(p.size());
            wire += p;
        }
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }

    base::Context hctx = ctx;
    base::CancelFn cancel = [] {};
    if (cfg.HandshakeTimeout > base::Duration::zero())
        std::tie(hctx, cancel) = base::Context::withTimeout(ctx, cfg.HandshakeTimeout);
    Status st;
    {
        // While reg lives, the end of hctx interrupts the stream, which unblocks a handshake
        // waiting on it.
        auto reg = interruptOnDone(hctx, raw);
        st = conn->handshake();
    }
    // The registration is gone, so a timeout that fired has already
    // interrupted the stream: the handshake counts as failed then.
    if (st && hctx.done()) st = base::fail(*hctx.err());
    // Read before cancel(), so that cancelling cannot be mistaken for a timeout.
    bool timedOut = hctx.done();
    cancel();
    if (!st) {
        // The caller's context is checked first, so its own end is reported with its error and not
        // as a handshake timeout.
        if (ctx.done()) return base::failWrap("tls: handshake", *ctx.err());
        if (timedOut) return base::fail("tls: handshake timeout");
        return base::fail(st.error());
    }
    return std::unique_ptr<TlsConn>(std::move(conn));
}

}  // namespace ovrin::net
