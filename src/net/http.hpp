// One HTTP exchange over an established stream: HTTP/2 (nghttp2) when ALPN
// chose "h2", HTTP/1.1 (Boost.Beast's parser) otherwise. The stream carries
// this one exchange only and is not reused, so no connection pool exists;
// Http2Client runs several requests in turn over one stream.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/conn.hpp"
#include "net/header.hpp"
#include "net/tls.hpp"

namespace ovrin::net {

struct HttpRequest {
    std::string Method;
    std::string Authority;  // host[:port], sent as Host / :authority
    std::string Path;       // origin form, "/..."
    std::vector<std::pair<std::string, std::string>> Header;  // sent under canonical names
    std::string Body;
};

struct HttpHead {
    int Status = 0;
    net::Header Header;  // canonical names
};

// Receives the body in pieces; an error ends the exchange with that error.
using BodySink = std::function<base::Status(std::span<const uint8_t>)>;
// Called once with the final head; gives the body's destination (empty: discard).
using OnHead = std::function<base::Result<BodySink>(const HttpHead&)>;

enum class HttpVersion { Http11, Http2 };

// The version ALPN agreed on ("h2" gives HTTP/2).
HttpVersion versionFor(const TlsConn& conn);

// Sends `req` and reads the answer: head first (onHead), then the whole body
// into the sink. The context interrupts the stream when it ends; its error is
// then the one given back.
base::Result<HttpHead> roundTrip(const base::Context& ctx, Conn& conn, HttpVersion v,
                                 const HttpRequest& req, const OnHead& onHead);

// Collects a body of at most `limit` bytes; one byte more fails with `tooLarge`.
BodySink collectInto(std::string& out, size_t limit, base::Error tooLarge);

// Dials host:port (or `address` in its place), then runs TLS with the host as
// server name and ALPN "h2", "http/1.1".
struct HttpsDialer {
    Dialer Dial;
    base::Duration HandshakeTimeout{};
    std::vector<std::string> ALPN{"h2", "http/1.1"};

    base::Result<std::unique_ptr<TlsConn>> connect(const base::Context& ctx,
                                                   const std::string& host, uint16_t port,
                                                   const std::optional<base::Addr>& address) const;
};

// One HTTP/2 session over a stream for several requests in turn (a browser
// visiting a site over one connection). An error ends the session: later
// calls give the same error.
class Http2Client {
  public:
    explicit Http2Client(Conn& conn);
    ~Http2Client();
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;
    base::Result<HttpHead> roundTrip(const HttpRequest& req, const OnHead& onHead);

  private:
    base::Result<HttpHead> exchange(const HttpRequest& req, const OnHead& onHead);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {
base::Result<HttpHead> roundTrip1(Conn& conn, const HttpRequest& req, const OnHead& onHead);
base::Result<HttpHead> roundTrip2(Conn& conn, const HttpRequest& req, const OnHead& onHead);
bool validHeaderName(std::string_view n);
bool validHeaderValue(std::string_view v);
}  // namespace detail

}  // namespace ovrin::net
