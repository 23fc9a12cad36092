// The XHTTP transport, client side: a stream to the server carried in HTTP/2
// requests on pooled connections. "stream-one" is one POST whose body is the
// upload and whose answer is the download; "stream-up" a GET for the download
// and a POST for the upload; "packet-up" a GET for the download and the
// upload cut into numbered POSTs.
#pragma once

#include <memory>
#include <string>

#include "net/http.hpp"
#include "proxy/xhttp/config.hpp"
#include "proxy/xhttp/xmux.hpp"

namespace ovrin::proxy::xhttp {

// Upload pipe of packet-up: what a writer may have queued, and the largest
// POST body cut from it.
inline constexpr size_t kPipeSize = 1000000 - 8192;
inline constexpr size_t kMaxPostBody = 1000000;
// Least time between the starts of two upload POSTs.
inline constexpr auto kPostInterval = std::chrono::milliseconds(30);

class Transport {
  public:
    // `host` is the HTTP host: the REALITY server name.
    Transport(Config config, std::string host, std::shared_ptr<XmuxManager> pool, LogFn log);

    // A stream in the configured mode; `destination` names the server in the
    // log. It returns once the requests are on their way; a failed answer
    // ends the stream's reads.
    base::Result<net::ConnPtr> Dial(const base::Context& ctx, const std::string& destination);

    // One streaming request on `client`: GET without a body, POST with one
    // (then the stream takes the body).
    base::Result<std::unique_ptr<net::Http2Stream>> OpenStream(const base::Context& ctx,
                                                               XmuxClient& client,
                                                               const std::string& sessionId,
                                                               bool withBody, bool isUpload);
    // One upload POST of packet-up; returns once its body is written, with the
    // request whose answer is still to come.
    base::Result<std::unique_ptr<net::Http2Stream>> PostPacket(const base::Context& ctx,
                                                               XmuxClient& client,
                                                               const std::string& sessionId,
                                                               int64_t seq,
                                                               std::span<const uint8_t> data);

    // The request as sent: browser fetch headers, the padded Referer, the
    // path with session id and sequence number.
    net::HttpRequest request(const std::string& method, const std::string& sessionId,
                             int64_t seq) const;
    std::string url(const std::string& path) const { return "https://" + host_ + path; }

    const Config& config() const { return config_; }
    XmuxManager& pool() { return *pool_; }
    void log(LogLevel level, const std::string& text) const {
        if (log_) log_(level, text);
    }

  private:
    Config config_;
    std::string host_;
    std::shared_ptr<XmuxManager> pool_;
    LogFn log_;
};

}  // namespace ovrin::proxy::xhttp
