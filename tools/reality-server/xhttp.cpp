// HTTP/2 with nghttp2's in-memory server API: the handler's thread reads the
// connection and feeds nghttp2, a writer thread sends what nghttp2 produces.
// Sessions are shared between connections; each one runs the VLESS handler
// on a thread of its own over a Conn whose reads are the upload and whose
// writes are the download.
#include "reality-server/xhttp.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ovrin::reality::xhttp {

// Turns HTTP/2 requests into byte streams for a VLESS handler. route() classifies a request,
// dispatch() ties its stream to a Sess, and once that has an upload and a download start() runs
// the handler. Upload bytes reach Sess::up from body(), or for numbered packets through Reorder in
// bodyEnd(), and SessionConn::read takes them out; written bytes wait in Sess::out for readDown().
// Debts hold back upload windows and outBytes blocks the writer. H2Conn::mu_ may be held while
// State::mu or Sess::mu is taken, never the reverse.
std::string normalizePath(std::string_view p) {
    p = p.substr(0, p.find('?'));
    std::string s(p);
    if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
    if (s.back() != '/') s.push_back('/');
    return s;
}

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 36-character text form of a UUID.
bool isUuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these offsets.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isHex(s[i])) return false;
    }
    return true;
}

// A decimal number without sign or leading zeros that fits 64 bits.
std::optional<uint64_t> parseSeq(std::string_view s) {
    // Nineteen digits stay below 2^64, so the multiplication below can't overflow. Twenty-digit
    // numbers are refused even where they would fit. "0" is accepted, "00" and "07" are not.
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

// Expects a base that begins and ends with a slash. With base /x/, both /x and /x/ are stream-one,
// /x/<uuid> is a download for GET and an upload for POST, and POST /x/<uuid>/7 is packet 7. A bad
// id or number gives 400, a path outside the base 404, a wrong method 405 with the allowed ones.
Route route(std::string_view base, std::string_view method, std::string_view path) {
    path = path.substr(0, path.find('?'));
    Route r;
    auto reject = [&](int status, std::string allow = {}) {
        r.kind = Route::Reject;
        r.status = status;
        r.allow = std::move(allow);
        return r;
    };
    // A normalized base has at least one character, so the subtraction can't wrap. For base "/"
    // this is empty and must not match an empty path.
    std::string_view bare = base.substr(0, base.size() - 1);
    if (path == base || (!bare.empty() && path == bare)) {
        if (method != "POST") return reject(405, "POST");
        r.kind = Route::StreamOne;
        return r;
    }
    if (!path.starts_with(base)) return reject(404);
    std::string_view rest = path.substr(base.size());
    size_t slash = rest.find('/');
    std::string_view id = rest.substr(0, slash);
    if (!isUuid(id)) return reject(400);
    r.id.assign(id);
    // Lower case makes requests that spell the same id differently meet in one session.
    std::transform(r.id.begin(), r.id.end(), r.id.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    if (slash == std::string_view::npos) {
        if (method == "GET") {
            r.kind = Route::Download;
        } else if (method == "POST") {
            r.kind = Route::Upload;
        } else {
            return reject(405, "GET, POST");
        }
        return r;
    }
    std::string_view seq = rest.substr(slash + 1);
    // A second slash is an unknown path. A single trailing one leaves `seq` empty, which parseSeq
    // refuses, giving 400.
    if (seq.find('/') != std::string_view::npos) return reject(404);
    auto n = parseSeq(seq);
    if (!n) return reject(400);
    if (method != "POST") return reject(405, "POST");
    r.kind = Route::Packet;
    r.seq = *n;
    return r;
}

// Returns the packets that have become deliverable, in order, or an empty list while an earlier
// one is missing. With next_ at 3 and packets 4 and 5 held, put(3) returns 3, 4 and 5 and leaves
// next_ at 6.
base::Result<std::vector<base::Bytes>> Reorder::put(uint64_t seq, base::Bytes data) {
    // Numbers below next_ have already been handed out, the others are still held. Either way the
    // first copy counts.
    if (seq < next_ || held_.count(seq))
        return base::fail("packet " + std::to_string(seq) + " seen before");
    // The check above guarantees seq >= next_, so this can't wrap. With next_ 3 and a window of
    // 30, packets 3 to 32 are accepted, which bounds how many can be held.
    if (seq - next_ >= window_)
        return base::fail("packet " + std::to_string(seq) + " too far ahead of " +
                          std::to_string(next_));
    held_.emplace(seq, std::move(data));
    std::vector<base::Bytes> out;
    for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
        out.push_back(std::move(it->second));
        ++next_;
    }
    return out;
}

namespace {

using base::Bytes;

const base::Error kSessionEnded = base::Error::sentinel("xhttp: session ended");

// A header field; nghttp2 copies the value unless it is told it lives on.
nghttp2_nv field(const char* n, const std::string& v, uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n),
                      v.size(), flags};
}

class H2Conn;

// A stream of one HTTP/2 connection, as a session remembers it.
struct StreamRef {
    // Weak, so a session doesn't keep a connection alive. resume, reset and pay do nothing when it
    // has gone or no stream was ever set.
    std::weak_ptr<H2Conn> conn;
    int32_t id = -1;
};
// Upload bytes received but not yet acknowledged to the peer's flow control.
struct Debt {
    StreamRef at;
    size_t n;
};

// One XHTTP session. Every field is under `mu`.
struct Sess {
    explicit Sess(std::string i, uint64_t window) : id(std::move(i)), reorder(window) {}
    const std::string id;  // empty for stream-one
    // Filled in before the session is shared and not changed afterwards, which is why SessionConn
    // returns them without the lock.
    std::optional<base::AddrPort> local, remote;
    std::mutex mu;
    std::condition_variable cv;

    // Upload: bytes in order for the reader (`buffered` of them). Packets
    // being received or held out of order do not count: the reader cannot
    // take them, so holding their windows back on their account could stall
    // the very packet it waits for.
    enum class Up { None, Streamed, Packets } upMode = Up::None;
    std::deque<Bytes> up;
    // How much of up.front() the reader has already taken.
    size_t upOff = 0;
    // Grows as bytes join `up` and shrinks as read() takes them; account() and read() compare it
    // with the upload limit.
    size_t buffered = 0;
    std::vector<Debt> debts;
    StreamRef upStream;  // the streamed upload's POST
    // Set when a streamed or stream-one body is complete. Packets don't set it.
    bool upEnded = false;
    Reorder reorder;

    // Download: bytes written and not yet taken by the response.
    bool hasDown = false;
    StreamRef down;
    std::deque<Bytes> out;
    // outBytes is what remains to be sent, without the outOff bytes of the front chunk that have
    // already gone.
    size_t outOff = 0, outBytes = 0;
    bool outEnded = false;  // no more writes
    // Lets closed() tell a download that ran to its end from one that broke off.
    bool outDone = false;   // the response's end went out

    // Set under `mu` by the request that completes the pair, so the handler is started once.
    bool started = false;   // the VLESS handler runs
    bool finished = false;  // it returned
    bool failed = false;    // a stream broke or the session expired
    // Present only while the handler runs: start() stores it and the worker clears it. fail()
    // calls a copy, outside the lock.
    base::CancelFn cancel;  // ends the handler's dials and relays
};

struct State;

// The VLESS handler's view of a session.
class SessionConn final : public net::Conn {
  public:
    SessionConn(std::shared_ptr<Sess> s, size_t uploadBuffer, size_t downloadBuffer)
        : s_(std::move(s)), upLimit_(uploadBuffer), downLimit_(downloadBuffer) {}
    ~SessionConn() override { close(); }

    base::Result<size_t> read(std::span<uint8_t> buf) override;
    base::Status write(std::span<const uint8_t> data) override;
    base::Status closeWrite() override;
    void close() override;
    // The flag isn't cleared again, so a read or write that begins later fails too.
    void interrupt() override {
        std::lock_guard l(s_->mu);
        interrupted_ = true;
        s_->cv.notify_all();
    }
    // Waking the waiters matters: one that is already asleep still has the old deadline and must
    // come round to look at the new one.
    void setReadDeadline(std::optional<base::SteadyTime> t) override {
        std::lock_guard l(s_->mu);
        readDeadline_ = t;
        s_->cv.notify_all();
    }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        std::lock_guard l(s_->mu);
        writeDeadline_ = t;
        s_->cv.notify_all();
    }
    std::optional<base::AddrPort> localAddr() const override { return s_->local; }
    std::optional<base::AddrPort> remoteAddr() const override { return s_->remote; }

  private:
    // False once the deadline has passed.
    bool wait(std::unique_lock<std::mutex>& l, const std::optional<base::SteadyTime>& dl) {
        // True means only "look again": spurious wakeups and the timeout itself also return true.
        // Callers loop over their conditions, and the next call then reports a passed deadline.
        if (!dl) {
            s_->cv.wait(l);
            return true;
        }
        if (base::SteadyClock::now() >= *dl) return false;
        s_->cv.wait_until(l, *dl);
        return true;
    }

    std::shared_ptr<Sess> s_;
    size_t upLimit_, downLimit_;
    bool interrupted_ = false, closed_ = false;
    std::optional<base::SteadyTime> readDeadline_, writeDeadline_;
};

struct State {
    explicit State(Options opts)
        : o(std::move(opts)),
          base(normalizePath(o.path)),
          vless(vless::handler(o.vless)),
          table(o.unclaimedFor, o.maxSessions) {
        // Started in the constructor body, when the members that sweep() uses have been built.
        janitor = std::thread([this] { sweep(); });
    }
    ~State() {
        {
            std::lock_guard l(mu);
            stopping = true;
        }
        // Without this wakeup the join could wait out the rest of the janitor's one-second sleep.
        // The join has to come before the members go, since sweep() uses them.
        cv.notify_all();
        janitor.join();
    }

    void log(const std::string& line) const {
        if (o.vless.log) o.vless.log("xhttp: " + line);
    }

    // Expires unclaimed sessions until the handler goes away.
    void sweep();

    const Options o;
    const std::string base;
    const Handler vless;
    // Guards `table` and `stopping`. The const members above are read without it.
    std::mutex mu;
    std::condition_variable cv;
    Table<Sess> table;
    bool stopping = false;
    std::thread janitor;
};

// Makes the download's response move again (new bytes, its end, a failure).
void resume(const StreamRef& r);

// Pays what the reader has caught up with.
void pay(std::vector<Debt> debts);

// Stops a stream of the peer's (a streamed upload of a failed session).
void reset(const StreamRef& r);

// Ends a session from outside: its download and streamed upload are reset,
// its reader fails, and held-back packets may finish (to be refused).
void fail(Sess& s) {
    // Gathered under the lock and used after it, because resume, reset and pay take a connection's
    // mu_. For the same reason the caller must not hold any connection's mu_.
    StreamRef down, up;
    base::CancelFn cancel;
    std::vector<Debt> debts;
    {
        std::lock_guard l(s.mu);
        // Has to be set before the download is resumed below: readDown then finds it and returns
        // the error that makes nghttp2 reset the stream.
        s.failed = true;
        down = s.down;
        up = s.upStream;
        cancel = s.cancel;
        debts.swap(s.debts);
        s.cv.notify_all();
    }
    if (cancel) cancel();
    resume(down);
    reset(up);
    pay(std::move(debts));
}

base::Result<size_t> SessionConn::read(std::span<uint8_t> buf) {
    std::unique_lock l(s_->mu);
    for (;;) {
        // The order decides what a reader sees: cancellation and failure win even over queued
        // bytes, while the end of the upload is reported only after the queue has been emptied.
        if (closed_ || interrupted_) return base::fail(base::kCanceled);
        if (s_->failed) return base::fail(kSessionEnded);
        if (!s_->up.empty()) break;
        if (s_->upEnded) return base::fail(base::kEndOfStream);
        if (!wait(l, readDeadline_)) return base::fail(net::kIOTimeout);
    }
    size_t n = 0;
    // One read may gather several chunks. A chunk that doesn't fit stays in front, with upOff
    // marking where to go on.
    while (n < buf.size() && !s_->up.empty()) {
        Bytes& front = s_->up.front();
        size_t k = std::min(buf.size() - n, front.size() - s_->upOff);
        std::memcpy(buf.data() + n, front.data() + s_->upOff, k);
        n += k;
        s_->upOff += k;
        if (s_->upOff == front.size()) {
            s_->up.pop_front();
            s_->upOff = 0;
        }
    }
    s_->buffered -= n;
    std::vector<Debt> debts;
    // Debts are paid together once the backlog is within the limit. With a limit of 100 and chunks
    // of 60 and 60, the second makes 120 and becomes a debt; reading 30 leaves 90 and pays it.
    if (s_->buffered <= upLimit_) debts.swap(s_->debts);
    // pay() takes a connection's mu_, and callbacks holding mu_ take this mutex, so keeping it
    // here could deadlock.
    l.unlock();
    pay(std::move(debts));
    return n;
}

base::Status SessionConn::write(std::span<const uint8_t> data) {
    if (data.empty()) return {};
    StreamRef down;
    {
        std::unique_lock l(s_->mu);
        for (;;) {
            if (closed_ || interrupted_) return base::fail(base::kCanceled);
            if (s_->failed || s_->outEnded) return base::fail(kSessionEnded);
            // Checked before adding, and a write is not split, so the queue can pass the limit by
            // one write: with limit 100 and 99 queued, 50 more are taken and make 149.
            if (s_->outBytes < downLimit_) break;
            if (!wait(l, writeDeadline_)) return base::fail(net::kIOTimeout);
        }
        // The response only waits for bytes when it found none: with some
        // still queued, nghttp2 comes back for these by itself.
        if (s_->out.empty()) down = s_->down;
        s_->out.emplace_back(data.begin(), data.end());
        s_->outBytes += data.size();
    }
    resume(down);
    return {};
}

// Ends the download only, reads go on. The response is resumed even with nothing queued, as
// readDown has to run once more to send the end of the stream.
base::Status SessionConn::closeWrite() {
    StreamRef down;
    {
        std::lock_guard l(s_->mu);
        s_->outEnded = true;
        down = s_->down;
    }
    resume(down);
    return {};
}

// Wakes a blocked reader or writer. closeWrite() locks the same mutex, so it is called after the
// block; the flag makes a second close() do nothing.
void SessionConn::close() {
    {
        std::lock_guard l(s_->mu);
        if (closed_) return;
        closed_ = true;
        s_->cv.notify_all();
    }
    (void)closeWrite();
}

// One HTTP/2 connection. `mu` guards nghttp2 and the streams; callbacks run
// under it and leave cross-connection work (other connections' windows and
// responses) in `later_`, done once it is released.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
  public:
    H2Conn(std::shared_ptr<State> st, net::Conn& c, const base::Context& ctx, const Session& info)
        : st_(std::move(st)), c_(c), ctx_(ctx), info_(info) {}
    ~H2Conn() {
        if (h2_) nghttp2_session_del(h2_);
    }

    void run();

    // For callers outside this connection's callbacks, as it locks mu_ itself; reset and consume
    // work alike. The stream may have closed in the meantime, so nghttp2's result is ignored. The
    // kick is needed because the writer sleeps until told there is something to send.
    void resume(int32_t id) {
        std::lock_guard l(mu_);
        if (dead_) return;
        (void)nghttp2_session_resume_data(h2_, id);
        kickLocked();
    }
    void reset(int32_t id) {
        std::lock_guard l(mu_);
        if (dead_) return;
        (void)nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        kickLocked();
    }
    void consume(int32_t id, size_t n) {
        std::lock_guard l(mu_);
        if (dead_) return;
        (void)nghttp2_session_consume_stream(h2_, id, n);
        kickLocked();
    }

  private:
    struct Stream {
        std::string method, path;
        // UINT64_MAX when parseSeq can't take the number, so that the size check sees it as huge.
        std::optional<uint64_t> length;
        // Reject until dispatch() accepts the request and again after a refusal; body() drops the
        // data of such a stream.
        Route::Kind kind = Route::Reject;
        uint64_t seq = 0;
        // Also keeps the session alive for nghttp2, which holds a bare pointer to it while the
        // download runs.
        std::shared_ptr<Sess> s;
        Bytes body;          // a packet so far
        bool ended = false;  // the request's body is complete
    };

    static H2Conn* self(void* u) { return static_cast<H2Conn*>(u); }
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* u);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
    static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* u);
    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u);
    static ssize_t readDown(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void*);
    static ssize_t readUpAnswer(nghttp2_session*, int32_t id, uint8_t*, size_t, uint32_t* flags,
                                nghttp2_data_source*, void* u);

    bool open();
    void writeLoop();
    // Needs mu_ held. The flag keeps a wakeup from being lost when the writer is busy sending.
    void kickLocked() {
        kick_ = true;
        wcv_.notify_one();
    }

    void dispatch(int32_t id, Stream& x);
    void body(int32_t id, const uint8_t* data, size_t len);
    void bodyEnd(int32_t id, Stream& x);
    void closed(Stream& x);
    void answer(int32_t id, int status, const std::string& allow = {});
    void respondDownload(int32_t id, Sess& s);
    // The head at once, the end when the upload has ended: a client may wait
    // for the head before it streams.
    void respondUpload(int32_t id);
    std::shared_ptr<Sess> session(const std::string& id);
    // Takes `len` bytes of `x`'s upload: `data` joins the reader's queue at
    // once (streamed uploads) or later (packets, data null); the stream's
    // window opens now unless the reader is behind.
    void account(int32_t id, Stream& x, const uint8_t* data, size_t len);
    void start(const std::shared_ptr<Sess>& s);

    std::shared_ptr<State> st_;
    // Borrowed from the caller and used only until run() returns.
    net::Conn& c_;
    base::Context ctx_;
    Session info_;
    nghttp2_session* h2_ = nullptr;

    std::mutex mu_;
    std::condition_variable wcv_;
    std::map<int32_t, Stream> streams_;
    std::vector<std::function<void()>> later_;
    bool kick_ = false, dead_ = false;

    // Sessions whose download is here, still running their handler.
    std::mutex wmu_;
    std::condition_variable wdone_;
    // Handler threads launched by start() on this connection; run() waits for them. They have a
    // mutex of their own because start() may be called with mu_ held.
    int workers_ = 0;
    // Set by run() as it begins to wait. From then on start() refuses, so no worker can appear
    // that nobody waits for.
    bool gone_ = false;
};

void resume(const StreamRef& r) {
    if (auto c = r.conn.lock()) c->resume(r.id);
}

void reset(const StreamRef& r) {
    if (auto c = r.conn.lock()) c->reset(r.id);
}

void pay(std::vector<Debt> debts) {
    for (auto& d : debts)
        if (auto c = d.at.conn.lock()) c->consume(d.at.id, d.n);
}

void State::sweep() {
    std::unique_lock l(mu);
    while (!stopping) {
        cv.wait_for(l, std::chrono::seconds(1));
        auto gone = table.expire(base::SteadyClock::now());
        if (gone.empty()) continue;
        // Released because fail() takes connections' mu_, while dispatch() takes this mutex with
        // mu_ held. `gone` keeps the sessions alive meanwhile.
        l.unlock();
        for (auto& s : gone) {
            log("session " + s->id + " expired unclaimed");
            fail(*s);
        }
        l.lock();
    }
}

int H2Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    // Indexing creates the entry. Trailers are HEADERS of another category and don't open a
    // stream.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
        self(u)->streams_[f->hd.stream_id];
    return 0;
}

int H2Conn::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = self(u)->streams_.find(f->hd.stream_id);
    if (it == self(u)->streams_.end()) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
        it->second.method = v;
    } else if (n == ":path") {
        it->second.path = v;
    } else if (n == "content-length") {
        // nghttp2 has checked that it is a number.
        it->second.length = parseSeq(v).value_or(UINT64_MAX);
    }
    return 0;
}

int H2Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    H2Conn* c = self(u);
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto it = c->streams_.find(f->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
        c->dispatch(f->hd.stream_id, it->second);
    // Has to follow dispatch(): a request without a body carries END_STREAM on its HEADERS, and
    // bodyEnd() relies on the session and kind set there.
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) c->bodyEnd(f->hd.stream_id, it->second);
    return 0;
}

int H2Conn::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                        void* u) {
    self(u)->body(id, data, len);
    return 0;
}

int H2Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
    H2Conn* c = self(u);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    // Before the erase, since it judges the stream by its entry and takes a reference to the
    // session if that must fail.
    c->closed(it->second);
    c->streams_.erase(it);
    return 0;
}

ssize_t H2Conn::readDown(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
    // The stream's entry holds a shared_ptr to this session until the stream closes, so the bare
    // pointer stays valid.
    auto* s = static_cast<Sess*>(src->ptr);
    std::lock_guard l(s->mu);
    if (s->failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = 0;
    while (n < length && !s->out.empty()) {
        Bytes& front = s->out.front();
        size_t k = std::min(length - n, front.size() - s->outOff);
        std::memcpy(buf + n, front.data() + s->outOff, k);
        n += k;
        s->outOff += k;
        if (s->outOff == front.size()) {
            s->out.pop_front();
            s->outOff = 0;
        }
    }
    s->outBytes -= n;
    // Room has been made for a writer waiting in SessionConn::write.
    if (n) s->cv.notify_all();
    // The end can go out with the last bytes; closeWrite() may also have come after the queue ran
    // dry, and then n is 0.
    if (s->out.empty() && s->outEnded) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        s->outDone = true;
        return static_cast<ssize_t>(n);
    }
    // nghttp2 doesn't ask again until the stream is resumed, which the next write does on finding
    // the queue empty. That can't be missed: this runs under mu_, and resume has to wait for it.
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
}

// A complete response without a body: with no data provider the headers end the stream. Needs mu_
// held. The local strings may go afterwards, since field() by default has nghttp2 copy the values.
void H2Conn::answer(int32_t id, int status, const std::string& allow) {
    std::string code = std::to_string(status);
    const std::string zero = "0";
    std::vector<nghttp2_nv> h{field(":status", code), field("content-length", zero)};
    if (!allow.empty()) h.push_back(field("allow", allow));
    (void)nghttp2_submit_response(h2_, id, h.data(), h.size(), nullptr);
}

void H2Conn::respondDownload(int32_t id, Sess& s) {
    // Static because NO_COPY_VALUE makes nghttp2 keep pointers to these strings beyond the call.
    static const std::string ok = "200", type = "text/event-stream", cache = "no-store";
    const uint8_t kept = NGHTTP2_NV_FLAG_NO_COPY_VALUE;
    nghttp2_nv h[] = {field(":status", ok, kept), field("content-type", type, kept),
                      field("cache-control", cache, kept)};
    nghttp2_data_provider dp{};
    dp.source.ptr = &s;
    dp.read_callback = readDown;
    (void)nghttp2_submit_response(h2_, id, h, 3, &dp);
}

ssize_t H2Conn::readUpAnswer(nghttp2_session*, int32_t id, uint8_t*, size_t, uint32_t* flags,
                             nghttp2_data_source*, void* u) {
    auto it = self(u)->streams_.find(id);
    // Deferred until bodyEnd() sets `ended` and resumes the stream.
    if (it != self(u)->streams_.end() && !it->second.ended) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
}

void H2Conn::respondUpload(int32_t id) {
    static const std::string ok = "200", cache = "no-store";
    const uint8_t kept = NGHTTP2_NV_FLAG_NO_COPY_VALUE;
    nghttp2_nv h[] = {field(":status", ok, kept), field("cache-control", cache, kept)};
    nghttp2_data_provider dp{};
    dp.read_callback = readUpAnswer;
    (void)nghttp2_submit_response(h2_, id, h, 2, &dp);
}

// Finds or opens the session for an id. Null means there is no room, which dispatch() answers with
// 503. The addresses are those of the connection that opened it.
std::shared_ptr<Sess> H2Conn::session(const std::string& id) {
    std::lock_guard l(st_->mu);
    return st_->table.open(id, base::SteadyClock::now(), [&] {
        auto s = std::make_shared<Sess>(id, st_->o.reorderWindow);
        s->local = c_.localAddr();
        s->remote = c_.remoteAddr();
        return s;
    });
}

void H2Conn::dispatch(int32_t id, Stream& x) {
    Route r = route(st_->base, x.method, x.path);
    auto refuse = [&](int status, const std::string& why, const std::string& allow = {}) {
        st_->log(x.method + " " + x.path + ": " + std::to_string(status) + " " + why);
        x.kind = Route::Reject;
        answer(id, status, allow);
    };
    if (r.kind == Route::Reject) return refuse(r.status, "", r.allow);
    // A declared size is refused before any body arrives. Bodies that declare none are measured in
    // body().
    if (r.kind == Route::Packet && x.length && *x.length > st_->o.maxPacket)
        return refuse(413, "packet too large");
    x.kind = r.kind;
    x.seq = r.seq;
    std::weak_ptr<H2Conn> me = weak_from_this();

    if (r.kind == Route::StreamOne) {
        // Not entered in the table: without an id no other request can join it. Its fields are set
        // without the lock because no other thread knows it yet.
        auto s = std::make_shared<Sess>("", 1);
        s->local = c_.localAddr();
        s->remote = c_.remoteAddr();
        s->upMode = Sess::Up::Streamed;
        s->hasDown = true;
        s->down = {me, id};
        s->started = true;
        // Must precede respondDownload(), which hands nghttp2 a bare pointer to the session.
        x.s = s;
        respondDownload(id, *s);
        start(s);
        return;
    }

    auto s = session(r.id);
    if (!s) return refuse(503, "too many sessions");
    bool ready = false, over = false;
    {
        // Taking a place and testing for the pair happen under one lock. If upload and download
        // arrive on two connections at once, exactly one of them sees both and becomes `ready`.
        std::lock_guard l(s->mu);
        over = s->failed || s->finished;
        if (over) {
            x.kind = Route::Reject;
        } else if (r.kind == Route::Download) {
            if (s->hasDown) {
                x.kind = Route::Reject;
            } else {
                s->hasDown = true;
                s->down = {me, id};
            }
        } else if (r.kind == Route::Upload) {
            if (s->upMode != Sess::Up::None) {
                x.kind = Route::Reject;
            } else {
                s->upMode = Sess::Up::Streamed;
                s->upStream = {me, id};
            }
        } else if (s->upMode == Sess::Up::Streamed) {
            // A session has one kind of upload: packets are refused once a POST streams, and a
            // streaming POST once a packet has come.
            x.kind = Route::Reject;
        } else {
            s->upMode = Sess::Up::Packets;
        }
        if (x.kind != Route::Reject) {
            // A packet's headers are enough for this; its body may still be on the way when the
            // handler starts.
            ready = s->hasDown && s->upMode != Sess::Up::None && !s->started;
            if (ready) s->started = true;
        }
    }
    // 404 for a session that is over, 409 when the place is taken.
    if (x.kind == Route::Reject) return refuse(over ? 404 : 409, "session " + r.id);
    x.s = s;
    if (r.kind == Route::Download) respondDownload(id, *s);
    if (r.kind == Route::Upload) respondUpload(id);
    if (!ready) return;
    {
        // With both halves here the session no longer counts as unclaimed, so sweep() leaves it
        // alone.
        std::lock_guard l(st_->mu);
        st_->table.claim(s->id);
    }
    // The handler's writes go to the download, which may live on another
    // connection: that connection owns the worker.
    std::shared_ptr<H2Conn> owner;
    {
        std::lock_guard l(s->mu);
        owner = s->down.conn.lock();
    }
    // Here start() can be called under mu_: run() is still reading, so gone_ is not yet set and
    // the branch that calls fail() isn't reached.
    if (owner.get() == this) {
        start(s);
    } else {
        // Not under mu_: failing resets streams, maybe on this connection.
        later_.push_back([owner, s] {
            // No owner means that the download's connection went between the two requests, so the
            // session has nowhere to write.
            if (owner) return owner->start(s);
            fail(*s);
        });
    }
}

// On this connection's own dispatch, or with no connection's mu_ held.
void H2Conn::start(const std::shared_ptr<Sess>& s) {
    bool gone;
    {
        // Test and count under one lock, so run() can't see zero workers between them.
        std::lock_guard l(wmu_);
        gone = gone_;
        if (!gone) ++workers_;
    }
    if (gone) {
        // The download went with this connection: the session cannot run.
        fail(*s);
        std::lock_guard l(st_->mu);
        st_->table.drop(s->id, s.get());
        return;
    }
    // Derived from the context of the connection that carries the download, so cancelling that
    // ends the handler too.
    auto [ctx, cancel] = base::Context::withCancel(ctx_);
    bool failed;
    std::string what;
    {
        std::lock_guard l(s->mu);
        s->cancel = cancel;
        failed = s->failed;
        what = s->id.empty()                    ? "stream-one"
               : s->upMode == Sess::Up::Packets ? "packet-up session " + s->id
                                                : "stream-up session " + s->id;
    }
    st_->log(what + " started");
    // fail() may have run before the cancel function was stored and found nothing to call. Without
    // this the handler would run on in a failed session.
    if (failed) cancel();
    // Detached, but run() waits for it through workers_. `me` keeps the connection object alive
    // until the thread is done with it.
    std::thread([st = st_, s, me = shared_from_this(), ctx = ctx, cancel = cancel, info = info_,
                 what] {
        {
            // The inner scope destroys the Conn before the worker is counted out below.
            SessionConn conn(s, st->o.uploadBuffer, st->o.downloadBuffer);
            {
                auto reg = net::interruptOnDone(ctx, conn);
                st->vless(ctx, conn, info);
            }
            (void)conn.closeWrite();
            std::vector<Debt> debts;
            {
                std::lock_guard l(s->mu);
                // From here on account() and bodyEnd() queue nothing more. Emptying the queue
                // under the same lock leaves no bytes behind without a reader.
                s->finished = true;
                s->up.clear();
                s->upOff = 0;
                s->buffered = 0;
                debts.swap(s->debts);
                s->cancel = nullptr;
            }
            cancel();
            // The peer may still be sending its upload; opening the windows lets it finish rather
            // than stall.
            pay(std::move(debts));
            // Stream-one sessions have no id and were not put in the table.
            if (!s->id.empty()) {
                std::lock_guard l(st->mu);
                st->table.drop(s->id, s.get());
            }
            st->log(what + " ended");
        }
        std::lock_guard l(me->wmu_);
        // Comes last, since run() may return as soon as the count reaches zero.
        if (--me->workers_ == 0) me->wdone_.notify_all();
    }).detach();
}

void H2Conn::account(int32_t id, Stream& x, const uint8_t* data, size_t len) {
    Sess& s = *x.s;
    bool now;
    {
        std::lock_guard l(s.mu);
        if (s.finished || s.failed) {
            // Nobody will read these bytes, so the window opens at once and the peer can finish
            // its body.
            now = true;
        } else {
            if (data) {
                s.up.emplace_back(data, data + len);
                s.buffered += len;
                s.cv.notify_all();
            }
            // A packet's bytes aren't in `buffered` yet, but its window is still held back while
            // the reader is behind on earlier ones.
            now = s.buffered <= st_->o.uploadBuffer;
            if (!now) s.debts.push_back({{weak_from_this(), id}, len});
        }
    }
    // Called directly rather than through consume(), which would lock mu_ a second time.
    if (now) (void)nghttp2_session_consume_stream(h2_, id, len);
}

void H2Conn::body(int32_t id, const uint8_t* data, size_t len) {
    (void)nghttp2_session_consume_connection(h2_, len);
    auto it = streams_.find(id);
    // Data of a refused stream is dropped, yet its window still opens so the client can send the
    // rest and end the request.
    if (it == streams_.end() || !it->second.s ||
        (it->second.kind != Route::Packet && it->second.kind != Route::Upload &&
         it->second.kind != Route::StreamOne)) {
        (void)nghttp2_session_consume_stream(h2_, id, len);
        return;
    }
    Stream& x = it->second;
    if (x.kind == Route::Packet) {
        // Catches bodies that declared no length. Marking the stream Reject sends later chunks to
        // the drop above.
        if (x.body.size() + len > st_->o.maxPacket) {
            st_->log("packet " + std::to_string(x.seq) + " of " + x.s->id + ": too large");
            x.body = {};
            x.kind = Route::Reject;
            // The rest of the body is read and dropped.
            answer(id, 413);
            (void)nghttp2_session_consume_stream(h2_, id, len);
            return;
        }
        x.body.insert(x.body.end(), data, data + len);
        // Settles only the window. The bytes join the reader's queue in bodyEnd(), once the packet
        // is whole and its turn has come.
        account(id, x, nullptr, len);
        return;
    }
    account(id, x, data, len);
}

void H2Conn::bodyEnd(int32_t id, Stream& x) {
    x.ended = true;
    if (!x.s) return;
    Sess& s = *x.s;
    if (x.kind == Route::Upload || x.kind == Route::StreamOne) {
        {
            std::lock_guard l(s.mu);
            s.upEnded = true;
            s.cv.notify_all();
        }
        // readUpAnswer has been deferring; with `ended` set it can now finish the response.
        if (x.kind == Route::Upload) (void)nghttp2_session_resume_data(h2_, id);
        return;
    }
    // A packet refused for its size has already had its answer.
    if (x.kind != Route::Packet) return;
    // Unset means accepted, an empty string that the session is over (404), and any other text why
    // the packet was refused (400).
    std::optional<std::string> refused;
    {
        std::lock_guard l(s.mu);
        if (s.finished || s.failed) {
            refused = "";
        } else {
            auto ready = s.reorder.put(x.seq, std::move(x.body));
            if (!ready) {
                refused = ready.error().message();
            } else {
                // One packet can release several that arrived earlier on other streams. It is
                // answered with 200 even if it is itself still held back.
                for (auto& p : *ready) {
                    s.buffered += p.size();
                    // An empty packet moves the sequence on but must not be queued, or read()
                    // would return 0 bytes for it.
                    if (!p.empty()) s.up.push_back(std::move(p));
                }
                s.cv.notify_all();
            }
        }
    }
    x.body = {};
    if (!refused) return answer(id, 200);
    if (refused->empty()) return answer(id, 404);
    st_->log("session " + s.id + ": " + *refused);
    answer(id, 400);
}

void H2Conn::closed(Stream& x) {
    if (!x.s) return;
    Sess& s = *x.s;
    bool broken = false;
    {
        std::lock_guard l(s.mu);
        // A download is broken unless its end went out; stream-one also when its body is cut off
        // while the handler runs. A streamed upload is broken if it stops early before the handler
        // has finished. A lost packet request fails nothing here.
        if (x.kind == Route::Download || x.kind == Route::StreamOne)
            broken = !s.outDone || (x.kind == Route::StreamOne && !x.ended && !s.finished);
        else if (x.kind == Route::Upload)
            broken = !x.ended && !s.finished;
    }
    if (broken) {
        // The stream's entry may be erased right after this, so the queued call holds the session
        // itself.
        auto keep = x.s;
        later_.push_back([keep] { fail(*keep); });
    }
}

bool H2Conn::open() {
    nghttp2_session_callbacks* cb;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_option* opt;
    if (nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cb);
        return false;
    }
    // Upload windows open as the VLESS reader catches up, not on arrival.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // nghttp2 copies callbacks and options into the session, so both can be freed straight away,
    // whatever the result.
    int rv = nghttp2_session_server_new2(&h2_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    // 512 << 10 is 524288 bytes: what a client may have outstanding on one stream before windows
    // are opened again.
    nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1024},
                                  {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 512 << 10}};
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, s, 2) != 0) return false;
    // The connection window never holds anything back: each stream's does.
    return nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, 1 << 30) == 0;
}

void H2Conn::writeLoop() {
    Bytes out;
    for (;;) {
        out.clear();
        std::vector<std::function<void()>> later;
        bool end = false;
        {
            std::unique_lock l(mu_);
            // The flag as condition means a kick that came during the last send is still seen.
            wcv_.wait(l, [&] { return kick_ || dead_; });
            if (dead_) return;
            kick_ = false;
            for (;;) {
                const uint8_t* d = nullptr;
                ssize_t n = nghttp2_session_mem_send(h2_, &d);
                if (n < 0) {
                    end = true;
                    break;
                }
                if (n == 0) break;
                // nghttp2's buffer is valid only until the next call, hence the copy.
                out.insert(out.end(), d, d + n);
                // Ends the batch near 256 KiB so that mu_ is released for the reader. More may be
                // pending, so the flag is set again and the next round doesn't sleep.
                if (out.size() >= (256 << 10)) {
                    kick_ = true;
                    break;
                }
            }
            // Sending may close streams, and closing may fail sessions.
            later.swap(later_);
            end = end || (out.empty() && !nghttp2_session_want_read(h2_) &&
                          !nghttp2_session_want_write(h2_));
        }
        // Run after mu_ is released, as these calls may lock this or another connection, and
        // before the write, which may block.
        for (auto& f : later) f();
        if (!out.empty() && !c_.write(out)) end = true;
        if (end) {
            // Makes the read in run() return, which then does the cleaning up.
            c_.interrupt();
            return;
        }
    }
}

void H2Conn::run() {
    if (!open()) return;
    std::thread writer([this] { writeLoop(); });
    {
        // Sends the settings that open() queued, without waiting for the client's first bytes.
        std::lock_guard l(mu_);
        kickLocked();
    }
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
        auto n = c_.read(buf);
        if (!n) break;
        std::vector<std::function<void()>> later;
        bool bad;
        {
            std::lock_guard l(mu_);
            bad = nghttp2_session_mem_recv(h2_, buf.data(), *n) < 0;
            later.swap(later_);
            // The callbacks may have queued answers, resets or window updates, which only the
            // writer sends.
            kickLocked();
        }
        for (auto& f : later) f();
        if (bad) break;
    }
    // The peer is gone or broke the protocol: every stream here ends.
    std::vector<std::function<void()>> later;
    {
        std::lock_guard l(mu_);
        // From here resume, reset and consume do nothing, and the writer leaves at its next look.
        dead_ = true;
        for (auto& [id, x] : streams_) closed(x);
        later.swap(later_);
        wcv_.notify_all();
    }
    // The writer may be blocked in a write, and the join would then not return.
    c_.interrupt();
    writer.join();
    for (auto& f : later) f();
    std::unique_lock l(wmu_);
    gone_ = true;
    // Handlers whose download ran here must be finished before the caller gets its connection
    // back; the failures just run cancel those that were cut off.
    wdone_.wait(l, [&] { return workers_ == 0; });
}

}  // namespace

Handler handler(Options opts) {
    // One State serves all connections of this handler, so the upload and download of a session
    // may come in on different ones.
    auto st = std::make_shared<State>(std::move(opts));
    return [st](const base::Context& ctx, net::Conn& c, const Session& info) {
        // Has to be owned by a shared_ptr, because sessions and workers take references from the
        // object itself.
        auto conn = std::make_shared<H2Conn>(st, c, ctx, info);
        conn->run();
    };
}

}  // namespace ovrin::reality::xhttp
