// One HTTP exchange over an established stream: HTTP/2 (nghttp2) when ALPN
// chose "h2", HTTP/1.1 (Boost.Beast's parser) otherwise. The stream carries
// this one exchange only and is not reused, so no connection pool exists;
// Http2Client runs several requests in turn over one stream, Http2Session
// many at once with bodies streamed both ways.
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

struct Http2Options {
    // The connection closes after this long without an open stream; zero: never.
    base::Duration IdleTimeout{};
    // A PING goes out after this long without a frame from the server, and
    // the connection fails when its answer takes longer than PingTimeout.
    base::Duration PingAfter{};
    base::Duration PingTimeout{std::chrono::seconds(15)};
};

class Http2Session;

// One request on an Http2Session as a connection: write/closeWrite send the
// request body (when it was opened with one), read gives the response body
// (base::kEndOfStream at its end), head() waits for the response head.
// close() resets the stream when it has not ended. Writes return once
// nghttp2 took the bytes into a frame, so flow control holds the writer.
class Http2Stream final : public Conn {
  public:
    struct State;
    Http2Stream(std::shared_ptr<Http2Session> session, std::shared_ptr<State> st);
    ~Http2Stream() override;

    base::Result<HttpHead> head();
    // The response head if it has come, without waiting.
    std::optional<HttpHead> answered() const;
    base::Result<size_t> read(std::span<uint8_t> buf) override;
    base::Status write(std::span<const uint8_t> data) override;
    using Conn::write;
    base::Status closeWrite() override;
    void close() override;
    void interrupt() override;
    void setReadDeadline(std::optional<base::SteadyTime> t) override;
    void setWriteDeadline(std::optional<base::SteadyTime> t) override;
    std::optional<base::AddrPort> localAddr() const override;
    std::optional<base::AddrPort> remoteAddr() const override;

  private:
    std::shared_ptr<Http2Session> session_;
    std::shared_ptr<State> st_;
};

// Many concurrent requests over one HTTP/2 connection: one driver (a reader
// and a writer task) owns the connection and the nghttp2 session; streams
// have their own flow control (a stream's window opens as its body is read).
// The session ends when the connection fails, the server sends GOAWAY, the
// idle time passes or a health-check ping goes unanswered.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
  public:
    struct Impl;
    static base::Result<std::shared_ptr<Http2Session>> start(ConnPtr conn, Http2Options opts = {});
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Sends the request's head at once; `withBody`: the body follows through
    // the stream's write/closeWrite (req.Body is not used), else none.
    // A Content-Length header in req is passed on for a body of known size.
    base::Result<std::unique_ptr<Http2Stream>> open(const HttpRequest& req, bool withBody);
    // False once the session ended or the server refuses new streams.
    bool usable() const;
    // Why the session ended, once it has.
    std::optional<base::Error> failure() const;
    size_t streams() const;
    std::optional<base::AddrPort> localAddr() const;
    std::optional<base::AddrPort> remoteAddr() const;
    // Ends every stream and the connection; waits for the driver.
    void close();

  private:
    friend class Http2Stream;
    explicit Http2Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Several requests in turn on one Http2Session over the caller's stream (a
// browser visiting a site over one connection). An error ends the client:
// later calls give the same error. The stream stays the caller's, but the
// client's end interrupts it.
class Http2Client {
  public:
    explicit Http2Client(Conn& conn);
    ~Http2Client();
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;
    // `deadline` bounds this request (writing, the head and the body).
    base::Result<HttpHead> roundTrip(const HttpRequest& req, const OnHead& onHead,
                                     std::optional<base::SteadyTime> deadline = {});

  private:
    base::Result<HttpHead> exchange(const HttpRequest& req, const OnHead& onHead,
                                    std::optional<base::SteadyTime> deadline);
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
