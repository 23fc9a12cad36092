// Ordinary TLS 1.2/1.3 client over any stream, with OpenSSL driven through
// memory BIOs so the stream underneath can be TCP, a proxied connection or
// another TLS session. Certificates are verified against the system's
// trusted roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// apply).
#pragma once

#include <string>
#include <vector>

#include "net/conn.hpp"

namespace ovrin::net {

struct TlsConfig {
    // Verified against the certificate; sent as SNI unless it is an IP address.
    std::string ServerName;
    std::vector<std::string> ALPN;      // e.g. {"h2", "http/1.1"}
    base::Duration HandshakeTimeout{};  // zero: only the context bounds it
};

class TlsConn : public Conn {
  public:
    // The protocol the server picked through ALPN, or empty.
    virtual std::string alpn() const = 0;
    // "TLSv1.3" and so on.
    virtual std::string version() const = 0;
};

// Runs the handshake over `inner`; the TLS connection owns it afterwards.
base::Result<std::unique_ptr<TlsConn>> tlsClient(const base::Context& ctx, ConnPtr inner,
                                                 const TlsConfig& cfg);

}  // namespace ovrin::net
