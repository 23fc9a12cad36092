/*
 * Checks a request, runs it over a stream with the HTTP/1.1 or HTTP/2 exchange and lets the
 * context cut it short. HttpsDialer::connect supplies the TLS stream, versionFor reads the
 * protocol agreed on it, and roundTrip takes both. collectInto makes a sink for callers that want
 * the body as one string.
 */
#include "net/http.hpp"

#include <optional>

namespace ovrin::net {

using base::Result;

HttpVersion versionFor(const TlsConn& conn) {
    return conn.alpn() == "h2" ? HttpVersion::Http2 : HttpVersion::Http11;
}

namespace detail {

bool validHeaderName(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool validHeaderValue(std::string_view v) {
    // The byte is unsigned so that values from 0x80 up pass; as a signed char they would be
    // negative and fail the 0x20 test.
    for (unsigned char c : v)
        if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace detail

Result<HttpHead> roundTrip(const base::Context& ctx, Conn& conn, HttpVersion v,
                           const HttpRequest& req, const OnHead& onHead) {
    // Values go into the HTTP/1.1 text as they are, so a line break in one would start another
    // header line.
    for (const auto& [k, val] : req.Header) {
        if (!detail::validHeaderName(k)) return base::fail("http: invalid header name");
        if (!detail::validHeaderValue(val))
            return base::fail("http: invalid header value for " + k);
    }
    if (req.Path.empty() || req.Path[0] != '/' || !detail::validHeaderValue(req.Path) ||
        req.Path.find(' ') != std::string::npos)
        return base::fail("http: invalid path");
    if (!detail::validHeaderValue(req.Authority) || req.Authority.find(' ') != std::string::npos)
        return base::fail("http: invalid host");
    if (auto e = ctx.err()) return base::fail(*e);
    std::optional<Result<HttpHead>> r;
    {
        auto reg = interruptOnDone(ctx, conn);
        r = v == HttpVersion::Http2 ? detail::roundTrip2(conn, req, onHead)
                                    : detail::roundTrip1(conn, req, onHead);
    }
    // Only a failure takes the context's error; an answer completed just as the context ended is
    // still returned.
    if (!*r && ctx.done()) return base::fail(*ctx.err());
    return std::move(*r);
}

BodySink collectInto(std::string& out, size_t limit, base::Error tooLarge) {
    return [&out, limit, tooLarge](std::span<const uint8_t> piece) -> base::Status {
        // Subtracting avoids overflow in the sum. With limit 10 and 7 bytes held, 3 more fit and 4
        // fail with nothing appended.
        if (piece.size() > limit - out.size()) return base::fail(tooLarge);
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    };
}

Result<std::unique_ptr<TlsConn>> HttpsDialer::connect(
    const base::Context& ctx, const std::string& host, uint16_t port,
    const std::optional<base::Addr>& address) const {
    auto c = address ? Dial.dial(ctx, base::AddrPort(*address, port)) : Dial.dial(ctx, host, port);
    if (!c) return base::fail(c.error());
    return tlsClient(ctx, std::move(*c), TlsConfig{host, ALPN, HandshakeTimeout});
}

}  // namespace ovrin::net
