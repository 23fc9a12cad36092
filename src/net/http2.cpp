// HTTP/2 over a stream with nghttp2's in-memory interface: we move the bytes,
// nghttp2 keeps the protocol state. One session carries many streams; the
// client of requests in turn runs on it.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "net/http.hpp"

namespace ovrin::net {

using base::Result;
using base::Status;

namespace {

bool skipHeader(const std::string& lower) {
    // Connection-specific fields are not allowed in HTTP/2; the authority goes
    // as a pseudo-header.
    return lower == "host" || lower == "connection" || lower == "keep-alive" ||
           lower == "proxy-connection" || lower == "transfer-encoding" || lower == "upgrade";
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Makes views, not copies: n and v must stay in place until nghttp2_submit_request, which copies
// them under NGHTTP2_NV_FLAG_NONE.
nghttp2_nv nv(std::string_view n, std::string_view v) {
    return nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(),
                      v.size(), NGHTTP2_NV_FLAG_NONE};
}

// The request's head as nghttp2 takes it; `names` keeps the lowered names.
std::vector<nghttp2_nv> requestHead(const HttpRequest& req, const std::string& scheme,
                                    std::vector<std::string>& names) {
    // nva points into these strings, so the vector must not reallocate while they are added:
    // moving a short string moves its bytes. Each header adds exactly one name, skipped or not, so
    // the reserved size suffices.
    names.reserve(req.Header.size());
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](std::string_view n, std::string_view v) { nva.push_back(nv(n, v)); };
    // In Chrome's order.
    add(":method", req.Method);
    add(":authority", req.Authority);
    add(":scheme", scheme);
    add(":path", req.Path);
    for (const auto& [k, v] : req.Header) {
        names.push_back(lowered(k));
        if (skipHeader(names.back())) continue;
        add(names.back(), v);
    }
    return nva;
}

// --- Http2Session: many streams at once, bodies streamed both ways.

// Received body bytes in chunks: appending and taking never move what is
// already queued, and drained chunks are reused.
class RecvQueue {
  public:
    size_t size() const { return size_; }
    // Fills the last chunk to 65536 bytes before opening another: 100000 bytes put into an empty
    // queue make chunks of 65536 and 34464.
    void put(const uint8_t* p, size_t n) {
        size_ += n;
        while (n > 0) {
            if (chunks_.empty() || chunks_.back().size() == kChunk) {
                chunks_.emplace_back(std::move(spare_));
                spare_ = {};
                chunks_.back().clear();
                chunks_.back().reserve(kChunk);
            }
            auto& c = chunks_.back();
            size_t k = std::min(n, kChunk - c.size());
            c.insert(c.end(), p, p + k);
            p += k;
            n -= k;
        }
    }
    // Copies up to n bytes and returns how many there were, 0 when empty. off_ marks how far the
    // front chunk is read: with 100000 bytes queued from empty, taking 70000 drains the first
    // chunk and leaves off_ at 4464 and size_ at 30000.
    size_t take(uint8_t* out, size_t n) {
        size_t done = 0;
        while (done < n && !chunks_.empty()) {
            auto& c = chunks_.front();
            size_t k = std::min(n - done, c.size() - off_);
            std::memcpy(out + done, c.data() + off_, k);
            done += k;
            off_ += k;
            if (off_ == c.size()) {
                // One drained chunk is kept, so a steady put and take reuses its memory.
                spare_ = std::move(c);
                chunks_.pop_front();
                off_ = 0;
            }
        }
        size_ -= done;
        return done;
    }
    void clear() {
        chunks_.clear();
        off_ = size_ = 0;
    }

  private:
    static constexpr size_t kChunk = 64 << 10;
    std::deque<std::vector<uint8_t>> chunks_;
    std::vector<uint8_t> spare_;
    size_t off_ = 0, size_ = 0;
};

// What Chrome announces, so the connection's first frames look like one.
constexpr uint32_t kBrowserHeaderTable = 65536;
// Windows open again only as bodies are read or dropped, so these values also bound the unread
// data held: 6 MiB for one stream and 15 MiB over the connection.
constexpr int32_t kBrowserStreamWindow = 6291456;
constexpr uint32_t kBrowserMaxHeaderList = 262144;
constexpr int32_t kBrowserConnWindow = 15728640;
// Frames gathered into one write before the writer lets go of the session.
constexpr size_t kBatch = 256 << 10;

}  // namespace

// Guarded by the session's mu, which cv also waits with. The stream handle and the session's
// streams map share ownership, and nghttp2 holds a raw pointer to it as stream user data and as
// body source.
struct Http2Stream::State {
    int32_t id = -1;
    bool withBody = false;
    std::condition_variable cv;
    HttpHead head;
    bool headDone = false;
    RecvQueue rbuf;       // received body not yet read
    bool eof = false;     // the server ended its side
    bool closed = false;  // nghttp2 closed the stream
    std::optional<base::Error> err;
    // The body being written: the caller's bytes, taken straight into frames.
    const uint8_t* up = nullptr;
    // Bytes not yet framed; 0 tells the waiting write that its buffer is no longer needed.
    size_t upLen = 0;
    bool upEnd = false;
    // readBody had nothing to give, and nghttp2 stops asking until resume.
    bool deferred = false;
    // Set by close: later body bytes are consumed instead of queued.
    bool abandoned = false;
    bool interrupted = false;
    std::optional<base::SteadyTime> readDl, writeDl;
};

struct Http2Session::Impl {
    using State = Http2Stream::State;
    ConnPtr conn;
    Http2Options opts;
    // Guards the session and, through it, every stream's State. nghttp2's
    // callbacks run inside the session calls made under it.
    mutable base::Mutex mu;
    std::condition_variable wake;  // the writer task
    bool wantSend OVRIN_GUARDED_BY(mu) = true;
    nghttp2_session* s OVRIN_GUARDED_BY(mu) = nullptr;
    std::map<int32_t, std::shared_ptr<State>> streams OVRIN_GUARDED_BY(mu);
    std::optional<base::Error> dead OVRIN_GUARDED_BY(mu);
    std::vector<uint8_t> out OVRIN_GUARDED_BY(mu);
    base::SteadyTime lastFrame OVRIN_GUARDED_BY(mu){};
    base::SteadyTime idleSince OVRIN_GUARDED_BY(mu){};
    std::optional<base::SteadyTime> pingSent OVRIN_GUARDED_BY(mu);
    std::thread reader, writer;

    ~Impl() {
        if (s) nghttp2_session_del(s);
    }

    void kick() OVRIN_REQUIRES(mu) {
        wantSend = true;
        wake.notify_one();
    }

    // With mu held: the session is over; every stream fails with `e`.
    void fail(const base::Error& e) OVRIN_REQUIRES(mu) {
        if (dead) return;
        dead = e;
        for (auto& [_, st] : streams) {
            if (!st->closed && !st->err) st->err = e;
            st->cv.notify_all();
        }
        wake.notify_all();
        conn->interrupt();
    }

    static State* of(nghttp2_session* s, int32_t id) {
        return static_cast<State*>(nghttp2_session_get_stream_user_data(s, id));
    }

    static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
        State* st = of(s, frame->hd.stream_id);
        // Once the head is done, further fields are trailers, which are dropped.
        if (!st || frame->hd.type != NGHTTP2_HEADERS || st->headDone) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            int code = 0;
            for (char c : v) code = code * 10 + (c - '0');
            st->head.Status = code;
        } else if (!n.empty() && n[0] != ':') {
            headerAdd(st->head.Header, n, std::move(v));
        }
        return 0;
    }

    static int onFrame(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->mu.assertHeld();
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            self->pingSent.reset();
            return 0;
        }
        State* st = frame->hd.stream_id ? of(s, frame->hd.stream_id) : nullptr;
        if (!st) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !st->headDone &&
            (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
            if (st->head.Status >= 100 && st->head.Status < 200) {
                st->head = HttpHead{};  // informational; the real head follows
            } else {
                st->headDone = true;
            }
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            st->eof = true;
        st->cv.notify_all();
        return 0;
    }

    static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                      void*) {
        State* st = of(s, id);
        if (!st || st->abandoned) {
            // Nobody reads it: give the window back at once.
            nghttp2_session_consume(s, id, len);
            return 0;
        }
        // data is valid only during the callback, so it is copied. It isn't consumed yet: the
        // window stays shut by len bytes until read takes them.
        st->rbuf.put(data, len);
        st->cv.notify_all();
        return 0;
    }

    static int onClose(nghttp2_session* s, int32_t id, uint32_t code, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->mu.assertHeld();
        State* st = of(s, id);
        if (st) {
            st->closed = true;
            if (!st->err && code != NGHTTP2_NO_ERROR && !st->eof)
                st->err = base::Error("http2: stream reset: " +
                                      std::string(nghttp2_http2_strerror(code)));
            if (!st->err && !st->headDone)
                st->err = base::Error("http2: stream closed before its answer");
            // A writer still waiting sees the close: its bytes went nowhere.
            st->cv.notify_all();
        }
        self->streams.erase(id);
        if (self->streams.empty()) self->idleSince = base::SteadyClock::now();
        return 0;
    }

    static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->mu.assertHeld();
        if (self->out.size() >= kBatch) return NGHTTP2_ERR_WOULDBLOCK;
        self->out.insert(self->out.end(), data, data + len);
        return static_cast<ssize_t>(len);
    }

    static int onSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                          size_t length, nghttp2_data_source* source, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->mu.assertHeld();
        auto* st = static_cast<State*>(source->ptr);
        if (self->out.size() >= kBatch) return NGHTTP2_ERR_WOULDBLOCK;
        // The writer gave up on these bytes after they were framed.
        if (!st->up || st->upLen < length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        self->out.insert(self->out.end(), framehd, framehd + 9);
        size_t pad = frame->data.padlen;
        if (pad > 0) self->out.push_back(static_cast<uint8_t>(pad - 1));
        self->out.insert(self->out.end(), st->up, st->up + length);
        if (pad > 1) self->out.insert(self->out.end(), pad - 1, 0);
        st->up += length;
        st->upLen -= length;
        if (st->upLen == 0) {
            st->up = nullptr;
            st->cv.notify_all();
        }
        return 0;
    }

    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
        auto* st = static_cast<State*>(source->ptr);
        // With nothing to send this is either the end of the body or a pause; DEFERRED stops
        // nghttp2 from asking until resume.
        if (st->upLen == 0) {
            if (st->upEnd) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            st->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        // Only the length is promised here; up and upLen move in onSendData, when the frame is
        // really written to out.
        size_t n = std::min(length, st->upLen);
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (st->upEnd && n == st->upLen) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    void resume(State& st) OVRIN_REQUIRES(mu) {
        if (st.deferred && !st.closed) {
            st.deferred = false;
            nghttp2_session_resume_data(s, st.id);
        }
        kick();
    }

    std::optional<base::SteadyTime> nextTimer() const OVRIN_REQUIRES(mu) {
        std::optional<base::SteadyTime> t;
        auto earliest = [&t](base::SteadyTime x) {
            if (!t || x < *t) t = x;
        };
        if (opts.PingAfter > base::Duration::zero()) {
            if (pingSent)
                earliest(*pingSent + opts.PingTimeout);
            else
                earliest(lastFrame + opts.PingAfter);
        }
        if (opts.IdleTimeout > base::Duration::zero() && streams.empty())
            earliest(idleSince + opts.IdleTimeout);
        return t;
    }

    void writeLoop() {
        base::UniqueLock l(mu);
        std::vector<uint8_t> batch;
        while (!dead) {
            auto now = base::SteadyClock::now();
            if (opts.PingAfter > base::Duration::zero()) {
                if (pingSent && now - *pingSent >= opts.PingTimeout) {
                    fail(base::Error("http2: health-check ping timed out"));
                    break;
                }
                if (!pingSent && now - lastFrame >= opts.PingAfter) {
                    nghttp2_submit_ping(s, NGHTTP2_FLAG_NONE, nullptr);
                    pingSent = now;
                    wantSend = true;
                }
            }
            if (opts.IdleTimeout > base::Duration::zero() && streams.empty() &&
                now - idleSince >= opts.IdleTimeout) {
                fail(base::Error("http2: idle connection closed"));
                break;
            }
            if (!wantSend) {
                if (auto t = nextTimer())
                    l.waitUntil(wake, *t);
                else
                    l.wait(wake);
                continue;
            }
            wantSend = false;
            if (int rv = nghttp2_session_send(s); rv < 0) {
                fail(base::Error(std::string("http2: ") + nghttp2_strerror(rv)));
                break;
            }
            if (out.empty()) continue;
            // A full batch may leave frames behind.
            if (out.size() >= kBatch) wantSend = true;
            batch.swap(out);
            l.unlock();
            auto st = conn->write(batch);
            l.lock();
            batch.clear();
            if (!st) fail(base::Error::wrap("http2: write", st.error()));
        }
    }

    void readLoop() {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto n = conn->read(buf);
            base::Lock l(mu);
            if (dead) return;
            if (!n) {
                fail(n.error().is(base::kEndOfStream)
                         ? base::Error("http2: connection closed by the server")
                         : base::Error::wrap("http2: read", n.error()));
                return;
            }
            lastFrame = base::SteadyClock::now();
            ssize_t used = nghttp2_session_mem_recv(s, buf.data(), *n);
            if (used < 0) {
                fail(
                    base::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used))));
                return;
            }
            if (!nghttp2_session_want_read(s) && !nghttp2_session_want_write(s)) {
                fail(base::Error("http2: connection closed by the server"));
                return;
            }
            if (nghttp2_session_want_write(s)) kick();
        }
    }
};

Http2Session::Http2Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Http2Session::~Http2Session() {
    close();
}

Result<std::shared_ptr<Http2Session>> Http2Session::start(ConnPtr conn, Http2Options opts) {
    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(conn);
    impl->opts = opts;
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, Impl::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Impl::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Impl::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, Impl::onClose);
    nghttp2_session_callbacks_set_send_callback(cb, Impl::onSend);
    nghttp2_session_callbacks_set_send_data_callback(cb, Impl::onSendData);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // A stream's window opens as its reader takes the body, not on arrival.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Nothing else sees the session yet; the lock is for the analysis.
    base::UniqueLock l(impl->mu);
    int rv = nghttp2_session_client_new2(&impl->s, cb, impl.get(), opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return base::fail(std::string("http2: ") + nghttp2_strerror(rv));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kBrowserHeaderTable},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kBrowserStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kBrowserMaxHeaderList},
    };
    nghttp2_submit_settings(impl->s, NGHTTP2_FLAG_NONE, settings, 4);
    nghttp2_session_set_local_window_size(impl->s, NGHTTP2_FLAG_NONE, 0, kBrowserConnWindow);
    impl->lastFrame = impl->idleSince = base::SteadyClock::now();
    l.unlock();
    Impl* p = impl.get();
    std::shared_ptr<Http2Session> session(new Http2Session(std::move(impl)));
    p->reader = std::thread([p] {
        base::nameThread("h2-read");
        p->readLoop();
    });
    p->writer = std::thread([p] {
        base::nameThread("h2-write");
        p->writeLoop();
    });
    return session;
}

Result<std::unique_ptr<Http2Stream>> Http2Session::open(const HttpRequest& req, bool withBody) {
    Impl& m = *impl_;
    base::Lock l(m.mu);
    if (m.dead) return base::fail(*m.dead);
    if (!nghttp2_session_check_request_allowed(m.s))
        return base::fail("http2: the server takes no new streams");
    std::vector<std::string> names;
    std::string scheme = "https";
    auto nva = requestHead(req, scheme, names);
    auto st = std::make_shared<Http2Stream::State>();
    st->withBody = withBody;
    nghttp2_data_provider body{};
    body.source.ptr = st.get();
    body.read_callback = Impl::readBody;
    int32_t id = nghttp2_submit_request(m.s, nullptr, nva.data(), nva.size(),
                                        withBody ? &body : nullptr, st.get());
    if (id < 0) return base::fail(std::string("http2: ") + nghttp2_strerror(id));
    st->id = id;
    m.streams[id] = st;
    m.kick();
    return std::make_unique<Http2Stream>(shared_from_this(), std::move(st));
}

bool Http2Session::usable() const {
    base::Lock l(impl_->mu);
    return !impl_->dead && nghttp2_session_check_request_allowed(impl_->s);
}

std::optional<base::Error> Http2Session::failure() const {
    base::Lock l(impl_->mu);
    return impl_->dead;
}

size_t Http2Session::streams() const {
    base::Lock l(impl_->mu);
    return impl_->streams.size();
}

std::optional<base::AddrPort> Http2Session::localAddr() const {
    return impl_->conn->localAddr();
}
std::optional<base::AddrPort> Http2Session::remoteAddr() const {
    return impl_->conn->remoteAddr();
}

void Http2Session::close() {
    {
        base::Lock l(impl_->mu);
        impl_->fail(base::Error("http2: session closed"));
    }
    if (impl_->reader.joinable()) impl_->reader.join();
    if (impl_->writer.joinable()) impl_->writer.join();
    impl_->conn->close();
}

// --- Http2Stream

Http2Stream::Http2Stream(std::shared_ptr<Http2Session> session, std::shared_ptr<State> st)
    : session_(std::move(session)), st_(std::move(st)) {}

Http2Stream::~Http2Stream() {
    close();
}

namespace {

// Waits on the stream's condition until `ready`, its deadline, interruption
// or failure; the error to give back, if any.
template <typename Ready>
std::optional<base::Error> waitStream(base::UniqueLock& l, Http2Stream::State& st,
                                      const std::optional<base::SteadyTime>& dl, Ready ready) {
    for (;;) {
        if (ready()) return std::nullopt;
        if (st.interrupted) return base::kCanceled;
        if (st.err) return *st.err;
        if (st.closed) return base::Error("http2: stream closed");
        if (dl) {
            if (base::SteadyClock::now() >= *dl) return kIOTimeout;
            l.waitUntil(st.cv, *dl);
        } else {
            l.wait(st.cv);
        }
    }
}

}  // namespace

Result<HttpHead> Http2Stream::head() {
    auto& m = *session_->impl_;
    base::UniqueLock l(m.mu);
    if (auto e = waitStream(l, *st_, st_->readDl, [&] { return st_->headDone; }))
        return base::fail(*e);
    return st_->head;
}

std::optional<HttpHead> Http2Stream::answered() const {
    base::Lock l(session_->impl_->mu);
    if (!st_->headDone) return std::nullopt;
    return st_->head;
}

Result<size_t> Http2Stream::read(std::span<uint8_t> buf) {
    auto& m = *session_->impl_;
    base::UniqueLock l(m.mu);
    auto e = waitStream(l, *st_, st_->readDl,
                        [&] { return st_->rbuf.size() > 0 || (st_->eof && st_->headDone); });
    // Bytes that arrived before a failure are still given out.
    if (st_->rbuf.size() == 0) {
        if (!e) return base::fail(base::kEndOfStream);
        return base::fail(*e);
    }
    size_t n = st_->rbuf.take(buf.data(), buf.size());
    if (!m.dead) {
        nghttp2_session_consume_connection(m.s, n);
        if (!st_->closed) nghttp2_session_consume_stream(m.s, st_->id, n);
        // Only a due WINDOW_UPDATE needs the writer.
        if (nghttp2_session_want_write(m.s)) m.kick();
    }
    return n;
}

base::Status Http2Stream::write(std::span<const uint8_t> data) {
    auto& m = *session_->impl_;
    base::UniqueLock l(m.mu);
    if (!st_->withBody || st_->upEnd) return base::fail("http2: write after the body ended");
    if (data.empty()) return {};
    if (m.dead) return base::fail(*m.dead);
    if (st_->err) return base::fail(*st_->err);
    if (st_->closed) return base::fail("http2: stream closed");
    st_->up = data.data();
    st_->upLen = data.size();
    m.resume(*st_);
    auto e = waitStream(l, *st_, st_->writeDl, [&] { return st_->upLen == 0; });
    if (!e) return {};
    // The frames already made stay; the rest is dropped with the stream.
    st_->up = nullptr;
    st_->upLen = 0;
    if (!st_->closed && !m.dead) {
        nghttp2_submit_rst_stream(m.s, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
        m.kick();
    }
    return base::fail(*e);
}

base::Status Http2Stream::closeWrite() {
    auto& m = *session_->impl_;
    base::Lock l(m.mu);
    if (!st_->withBody || st_->upEnd) return {};
    st_->upEnd = true;
    if (!m.dead) m.resume(*st_);
    return {};
}

void Http2Stream::close() {
    auto& m = *session_->impl_;
    base::Lock l(m.mu);
    if (st_->abandoned) return;
    st_->abandoned = true;
    st_->interrupted = true;
    st_->up = nullptr;
    st_->upLen = 0;
    if (!m.dead) {
        size_t unread = st_->rbuf.size();
        if (unread) nghttp2_session_consume_connection(m.s, unread);
        if (!st_->closed)
            nghttp2_submit_rst_stream(m.s, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
        m.kick();
    }
    st_->rbuf.clear();
    st_->cv.notify_all();
}

void Http2Stream::interrupt() {
    auto& m = *session_->impl_;
    base::Lock l(m.mu);
    st_->interrupted = true;
    st_->cv.notify_all();
}

void Http2Stream::setReadDeadline(std::optional<base::SteadyTime> t) {
    auto& m = *session_->impl_;
    base::Lock l(m.mu);
    st_->readDl = t;
    st_->cv.notify_all();
}

void Http2Stream::setWriteDeadline(std::optional<base::SteadyTime> t) {
    auto& m = *session_->impl_;
    base::Lock l(m.mu);
    st_->writeDl = t;
    st_->cv.notify_all();
}

std::optional<base::AddrPort> Http2Stream::localAddr() const {
    return session_->localAddr();
}
std::optional<base::AddrPort> Http2Stream::remoteAddr() const {
    return session_->remoteAddr();
}

// --- Http2Client: requests in turn on a session over the caller's stream.

namespace {

// The caller's connection, which stays the caller's: the session's close
// leaves it open (it is interrupted to end the session's reader).
class Borrowed final : public Conn {
  public:
    explicit Borrowed(Conn& c) : c_(c) {}
    Result<size_t> read(std::span<uint8_t> buf) override { return c_.read(buf); }
    Status write(std::span<const uint8_t> data) override { return c_.write(data); }
    using Conn::write;
    Status closeWrite() override { return c_.closeWrite(); }
    void close() override {}
    void interrupt() override { c_.interrupt(); }
    void setReadDeadline(std::optional<base::SteadyTime> t) override { c_.setReadDeadline(t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override { c_.setWriteDeadline(t); }
    std::optional<base::AddrPort> localAddr() const override { return c_.localAddr(); }
    std::optional<base::AddrPort> remoteAddr() const override { return c_.remoteAddr(); }
    Handle handle() const override { return c_.handle(); }

  private:
    Conn& c_;
};

}  // namespace

struct Http2Client::Impl {
    std::shared_ptr<Http2Session> session;
    std::optional<base::Error> broken;  // a failed exchange leaves the client unusable
};

Http2Client::Http2Client(Conn& conn) : impl_(std::make_unique<Impl>()) {
    auto s = Http2Session::start(std::make_unique<Borrowed>(conn));
    if (s)
        impl_->session = std::move(*s);
    else
        impl_->broken = s.error();
}

Http2Client::~Http2Client() = default;

Result<HttpHead> Http2Client::roundTrip(const HttpRequest& req, const OnHead& onHead,
                                        std::optional<base::SteadyTime> deadline) {
    if (impl_->broken) return base::fail(*impl_->broken);
    auto r = exchange(req, onHead, deadline);
    // This includes errors from onHead and the sink, so a refused body also ends the client.
    if (!r) impl_->broken = r.error();
    return r;
}

Result<HttpHead> Http2Client::exchange(const HttpRequest& req, const OnHead& onHead,
                                       std::optional<base::SteadyTime> deadline) {
    HttpRequest head = req;
    // open doesn't send Body, so the copy goes without it; req.Body is written below.
    head.Body.clear();
    // The caller's length is dropped and written anew below from the body's real size.
    std::erase_if(head.Header,
                  [](const auto& kv) { return lowered(kv.first) == "content-length"; });
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")
        head.Header.emplace_back("content-length", std::to_string(req.Body.size()));
    auto st = impl_->session->open(head, !req.Body.empty());
    if (!st) return base::fail(st.error());
    Http2Stream& s = **st;
    s.setReadDeadline(deadline);
    s.setWriteDeadline(deadline);
    if (!req.Body.empty()) {
        if (auto w = s.write(
                std::span(reinterpret_cast<const uint8_t*>(req.Body.data()), req.Body.size()));
            !w)
            return base::fail(w.error());
        (void)s.closeWrite();
    }
    auto h = s.head();
    if (!h) return base::fail(h.error());
    auto sink = onHead(*h);
    if (!sink) return base::fail(sink.error());
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto n = s.read(buf);
        if (!n) {
            if (n.error().is(base::kEndOfStream)) break;
            return base::fail(n.error());
        }
        // Without a sink the body is still read to its end and dropped, so the stream finishes
        // rather than being reset by its handle.
        if (*sink)
            if (auto w = (*sink)(std::span(buf.data(), *n)); !w) return base::fail(w.error());
    }
    return h;
}

namespace detail {
Result<HttpHead> roundTrip2(Conn& conn, const HttpRequest& req, const OnHead& onHead) {
    // The client lives for this one call, and its end interrupts conn, so a second exchange needs
    // another stream.
    Http2Client c(conn);
    return c.roundTrip(req, onHead);
}
}  // namespace detail

}  // namespace ovrin::net
