// HTTP/2 over a stream with nghttp2's in-memory interface: we move the bytes,
// nghttp2 keeps the protocol state. Requests on one session go one at a time.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "net/http.hpp"

namespace ovrin::net {

using base::Result;
using base::Status;

namespace {

constexpr int32_t kStreamWindow = 16 << 20;
constexpr int32_t kConnWindow = 64 << 20;

struct Exchange {
    const HttpRequest* req = nullptr;
    const OnHead* onHead = nullptr;
    size_t bodyOffset = 0;
    int32_t stream = -1;
    HttpHead head;
    bool headDone = false;
    BodySink sink;
    std::optional<base::Error> failure;  // from the sink or onHead
    bool closed = false;
    uint32_t closeCode = 0;
};

bool skipHeader(const std::string& lower) {
    // Connection-specific fields are not allowed in HTTP/2; the authority goes
    // as a pseudo-header and the length is ours.
    return lower == "host" || lower == "connection" || lower == "keep-alive" ||
           lower == "proxy-connection" || lower == "transfer-encoding" || lower == "upgrade" ||
           lower == "content-length";
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The session's user data: the exchange in progress, if any.
struct Current {
    Exchange* x = nullptr;
};

ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* src, void*) {
    auto* x = static_cast<Exchange*>(src->ptr);
    size_t n = std::min(length, x->req->Body.size() - x->bodyOffset);
    std::memcpy(buf, x->req->Body.data() + x->bodyOffset, n);
    x->bodyOffset += n;
    if (x->bodyOffset == x->req->Body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* x = static_cast<Current*>(user)->x;
    if (!x || frame->hd.stream_id != x->stream || frame->hd.type != NGHTTP2_HEADERS || x->headDone)
        return 0;  // trailers and other streams are not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
        int code = 0;
        for (char c : v) code = code * 10 + (c - '0');
        x->head.Status = code;
    } else if (!n.empty() && n[0] != ':') {
        headerAdd(x->head.Header, n, std::move(v));
    }
    return 0;
}

int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* x = static_cast<Current*>(user)->x;
    if (!x || frame->hd.stream_id != x->stream || frame->hd.type != NGHTTP2_HEADERS || x->headDone)
        return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) return 0;
    if (x->head.Status >= 100 && x->head.Status < 200) {
        x->head = HttpHead{};  // informational; the real head follows
        return 0;
    }
    x->headDone = true;
    auto sink = (*x->onHead)(x->head);
    if (!sink) {
        x->failure = sink.error();
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    x->sink = std::move(*sink);
    return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto* x = static_cast<Current*>(user)->x;
    if (!x || stream != x->stream || !x->sink) return 0;
    if (auto st = x->sink(std::span(data, len)); !st) {
        x->failure = st.error();
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int onClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    auto* x = static_cast<Current*>(user)->x;
    if (x && stream == x->stream) {
        x->closed = true;
        x->closeCode = code;
    }
    return 0;
}

Status sendPending(nghttp2_session* s, Conn& conn) {
    // Gather small frames into one write.
    std::string out;
    for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(s, &data);
        if (n < 0)
            return base::fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() >= 65536) {
            if (auto st = conn.write(out); !st) return base::failWrap("http2: write", st.error());
            out.clear();
        }
    }
    if (!out.empty())
        if (auto st = conn.write(out); !st) return base::failWrap("http2: write", st.error());
    return {};
}

}  // namespace

struct Http2Client::Impl {
    explicit Impl(Conn& c) : conn(c) {}
    ~Impl() { nghttp2_session_del(s); }
    Conn& conn;
    nghttp2_session* s = nullptr;
    Current current;
    std::optional<base::Error> broken;  // a failed exchange leaves the session unusable
};

Http2Client::Http2Client(Conn& conn) : impl_(std::make_unique<Impl>(conn)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    int rv = nghttp2_session_client_new(&impl_->s, cb, &impl_->current);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) {
        impl_->broken = base::Error(std::string("http2: ") + nghttp2_strerror(rv));
        return;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    nghttp2_submit_settings(impl_->s, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(impl_->s, NGHTTP2_FLAG_NONE, 0, kConnWindow);
}

Http2Client::~Http2Client() = default;

Result<HttpHead> Http2Client::roundTrip(const HttpRequest& req, const OnHead& onHead) {
    if (impl_->broken) return base::fail(*impl_->broken);
    auto r = exchange(req, onHead);
    if (!r) impl_->broken = r.error();
    impl_->current.x = nullptr;
    return r;
}

Result<HttpHead> Http2Client::exchange(const HttpRequest& req, const OnHead& onHead) {
    nghttp2_session* s = impl_->s;
    Conn& conn = impl_->conn;
    Exchange x;
    x.req = &req;
    x.onHead = &onHead;
    impl_->current.x = &x;
    std::vector<std::string> names;  // keep the lowered names alive for nva
    names.reserve(req.Header.size() + 1);
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](std::string_view n, std::string_view v) {
        nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                                 const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())),
                                 n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    std::string scheme = "https";
    add(":method", req.Method);
    add(":scheme", scheme);
    add(":authority", req.Authority);
    add(":path", req.Path);
    for (const auto& [k, v] : req.Header) {
        names.push_back(lowered(k));
        if (skipHeader(names.back())) continue;
        add(names.back(), v);
    }
    std::string length = std::to_string(req.Body.size());
    bool withBody =
        !req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
    if (withBody) add("content-length", length);
    nghttp2_data_provider body{};
    body.source.ptr = &x;
    body.read_callback = readBody;
    x.stream = nghttp2_submit_request(s, nullptr, nva.data(), nva.size(),
                                      req.Body.empty() ? nullptr : &body, &x);
    if (x.stream < 0) return base::fail(std::string("http2: ") + nghttp2_strerror(x.stream));

    std::vector<uint8_t> buf(65536);
    for (;;) {
        if (auto st = sendPending(s, conn); !st) return base::fail(st.error());
        if (x.closed) break;
        if (!nghttp2_session_want_read(s) && !nghttp2_session_want_write(s))
            return base::fail("http2: connection closed before the answer ended");
        auto n = conn.read(buf);
        if (!n) {
            if (n.error().is(base::kEndOfStream)) return base::fail("http2: unexpected EOF");
            return base::failWrap("http2: read", n.error());
        }
        ssize_t used = nghttp2_session_mem_recv(s, buf.data(), *n);
        if (x.failure) return base::fail(*x.failure);
        if (used < 0)
            return base::fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used)));
        if (x.closed) break;
    }
    if (x.failure) return base::fail(*x.failure);
    if (x.closeCode != NGHTTP2_NO_ERROR || !x.headDone)
        return base::fail("http2: stream reset: " +
                          std::string(nghttp2_http2_strerror(x.closeCode)));
    return std::move(x.head);
}

namespace detail {
Result<HttpHead> roundTrip2(Conn& conn, const HttpRequest& req, const OnHead& onHead) {
    Http2Client c(conn);
    return c.roundTrip(req, onHead);
}
}  // namespace detail

}  // namespace ovrin::net
