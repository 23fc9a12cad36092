// The REALITY client: a TLS 1.3 connection that looks like a browser
// visiting `ServerName`, whose ClientHello carries a sealed marker in its
// session id that the server recognises; a server of ours answers with a
// certificate signed by the shared key. A real certificate instead makes the
// client browse the site for a while and fail the connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/time.hpp"
#include "net/conn.hpp"
#include "proxy/reality/config.hpp"
#include "tls/conn.hpp"

namespace ovrin::proxy::reality {

// The proxy core's version, 26.11.9, as carried in the session id.
inline constexpr std::array<uint8_t, 3> kVersion = {26, 11, 9};

// The browser the default fingerprint imitates, as its requests name it.
inline constexpr std::string_view kChromeSecChUa =
    "\"Chromium\";v=\"156\", \"Not-A.Brand\";v=\"24\", \"Google Chrome\";v=\"156\"";
inline constexpr std::string_view kChromeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/156.0.0.0 Safari/537.36";

// What the client takes from its surroundings.
struct Env {
    base::Clock Now;                                // empty: the system clock
    std::function<void(const std::string&)> Error;  // error log; empty: standard error
    // A hello description in place of the fingerprint's (one built by the
    // caller, e.g. a browser that offers only the hybrid share).
    std::optional<tls::HelloSpec> Hello;
};

// Browses `base` over the connection of a real certificate, as a browser
// would, on tasks of its own; the connection is released when they end.
void startCrawler(std::shared_ptr<net::Conn> conn, const Config& config);
// The paths the crawler knows for a server name, in their order.
std::vector<std::string> knownPaths(const std::string& serverName);

class RealityConn final : public net::Conn {
  public:
    RealityConn(std::unique_ptr<tls::ClientConn> conn, std::string serverName, tls::Bytes authKey)
        : conn_(std::move(conn)),
          serverName_(std::move(serverName)),
          authKey_(std::move(authKey)) {}

    base::Result<size_t> read(std::span<uint8_t> buf) override { return conn_->read(buf); }
    base::Status write(std::span<const uint8_t> data) override { return conn_->write(data); }
    using net::Conn::write;
    base::Status closeWrite() override { return conn_->closeWrite(); }
    void close() override { conn_->close(); }
    void interrupt() override { conn_->interrupt(); }
    void setReadDeadline(std::optional<base::SteadyTime> t) override { conn_->setReadDeadline(t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        conn_->setWriteDeadline(t);
    }
    std::optional<base::AddrPort> localAddr() const override { return conn_->localAddr(); }
    std::optional<base::AddrPort> remoteAddr() const override { return conn_->remoteAddr(); }
    net::Handle handle() const override { return conn_->handle(); }

    // The TLS layer: buffered plaintext, the raw stream underneath, the
    // settled handshake.
    tls::ClientConn& tls() { return *conn_; }
    const std::string& serverName() const { return serverName_; }
    const tls::Bytes& authKey() const { return authKey_; }

  private:
    std::unique_ptr<tls::ClientConn> conn_;
    std::string serverName_;
    tls::Bytes authKey_;
};

// Only genuine servers yield a connection: one that presents a real
// certificate fails after the crawl has started.
// Runs the REALITY handshake on an open connection to `destination` (the
// address text, the server name when the settings have none).
base::Result<std::unique_ptr<RealityConn>> RealityClient(net::ConnPtr conn, const Config& config,
                                                         const base::Context& ctx,
                                                         const std::string& destination,
                                                         const Env& env = {});

// The certificate check of one handshake: genuine when the leaf's Ed25519
// key is signed with HMAC-SHA-512 under the authentication key; otherwise the
// ordinary chain check against the system roots for `serverName`.
struct PeerCheck {
    std::string serverName;
    tls::Bytes authKey;
    tls::Bytes mldsa65Verify;
    base::Clock now;
    bool verified = false;
    base::Result<tls::Verdict> VerifyPeerCertificate(std::span<const tls::Bytes> certs);
};

}  // namespace ovrin::proxy::reality
