/*
 * Runs one nghttp2 server session per connection on two threads: the serving thread reads and
 * feeds the receive callbacks, while a writer thread collects frames and sends them.
 * ServerConn::mu guards the nghttp2 session and the stream map, so callbacks run with it held.
 * Request bodies go into a Pipe, and readOut takes them out again as an answer's body, possibly on
 * another connection that shares the Session. An answer with nothing to send is deferred until the
 * writer finds new data by polling.
 */
#include "proxy/xhttp/testing/h2server.hpp"

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace ovrin::proxy::xhttp::testing {

// A byte queue between one request's body and another's answer. Ending it keeps the queued bytes:
// readOut reports the end only once they are drained.
struct H2Server::Pipe {
    std::mutex mu;
    std::deque<uint8_t> data;
    bool ended = false;
    void put(const uint8_t* p, size_t n) {
        std::lock_guard l(mu);
        data.insert(data.end(), p, p + n);
    }
    void end() {
        std::lock_guard l(mu);
        ended = true;
    }
};

struct H2Server::Session {
    std::mutex mu;
    std::shared_ptr<Pipe> down = std::make_shared<Pipe>();
    std::map<int64_t, std::vector<uint8_t>> packets;
    int64_t next = 0;
    void packet(int64_t seq, std::vector<uint8_t> body) {
        std::lock_guard l(mu);
        packets[seq] = std::move(body);
        // `next` is the lowest number not yet delivered. If packet 1 arrives first it waits; when
        // 0 arrives, both go out in order and `next` becomes 2.
        for (auto it = packets.find(next); it != packets.end(); it = packets.find(next)) {
            down->put(it->second.data(), it->second.size());
            packets.erase(it);
            ++next;
        }
    }
};

struct ServerConn {
    struct Stream {
        Seen seen;
        // Shared ownership lets a pipe outlive the stream, since the Session may still hold it for
        // another connection.
        std::shared_ptr<H2Server::Pipe> in, out;  // request body to, answer body from
        std::shared_ptr<H2Server::Session> session;
        // Stays -1 unless the path carries a sequence number; onData and onFrame test it to pick
        // the upload kind.
        int64_t seq = -1;
        std::vector<uint8_t> body;  // a numbered POST's
        // Zero means that no answer is waiting for the end of the request.
        int status = 0;             // an answer given at the request's end
        bool deferred = false;
        bool resetAfterAnswer = false;
    };
    H2Server& srv;
    net::Conn& conn;
    int index;
    std::mutex mu;
    std::condition_variable cv;
    nghttp2_session* s = nullptr;
    // An answer's data source points at its Stream, so an entry has to stay until onClose.
    std::map<int32_t, std::unique_ptr<Stream>> streams;
    bool done = false;

    static ssize_t readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* src, void*) {
        auto* st = static_cast<Stream*>(src->ptr);
        std::lock_guard l(st->out->mu);
        size_t n = std::min(length, st->out->data.size());
        std::copy_n(st->out->data.begin(), n, buf);
        st->out->data.erase(st->out->data.begin(),
                            st->out->data.begin() + static_cast<ptrdiff_t>(n));
        // The end flag may go along with the last bytes, which saves an empty final read.
        if (st->out->data.empty() && st->out->ended) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        if (n == 0) {
            // Tells nghttp2 to leave this stream alone until the writer resumes it; the flag is
            // how the writer finds it.
            st->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }

    void respond(int32_t id, Stream& st, int status, bool withBody) {
        std::string code = std::to_string(status);
        // The local string suffices because nghttp2 copies names and values when no NO_COPY flag
        // is set. 7 is the length of ":status".
        nghttp2_nv nv{(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(),
                      NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider dp{};
        dp.source.ptr = &st;
        dp.read_callback = readOut;
        nghttp2_submit_response(s, id, &nv, 1, withBody ? &dp : nullptr);
    }

    static ServerConn* self(void* u) { return static_cast<ServerConn*>(u); }

    static int onBegin(nghttp2_session*, const nghttp2_frame* f, void* u) {
        if (f->hd.type != NGHTTP2_HEADERS) return 0;
        auto st = std::make_unique<Stream>();
        st->seen.connection = self(u)->index;
        self(u)->streams[f->hd.stream_id] = std::move(st);
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                        const uint8_t* v, size_t vl, uint8_t, void* u) {
        auto it = self(u)->streams.find(f->hd.stream_id);
        if (it == self(u)->streams.end()) return 0;
        std::string name((const char*)n, nl), value((const char*)v, vl);
        // Other pseudo-headers, such as ":authority", land in the header map as well; a repeated
        // name keeps its last value.
        Seen& seen = it->second->seen;
        if (name == ":method")
            seen.method = value;
        else if (name == ":path")
            seen.path = value;
        else
            seen.header[name] = value;
        return 0;
    }

    // The request's head is complete: decide what it is.
    void request(int32_t id, Stream& st) {
        std::string path = st.seen.path.substr(0, st.seen.path.find('?'));
        if (!path.starts_with(srv.base_)) return respond(id, st, 404, false);
        // With base "/x/", the path "/x/ab/3" leaves "ab/3": session "ab", number 3.
        std::string rest = path.substr(srv.base_.size());
        auto slash = rest.find('/');
        if (rest.empty() && st.seen.method == "POST") {
            // One pipe serves as both input and output, which makes the echo.
            st.in = st.out = std::make_shared<H2Server::Pipe>();
            return respond(id, st, 200, true);
        }
        if (rest.empty()) return respond(id, st, 404, false);
        st.session = srv.session(rest.substr(0, slash));
        if (slash != std::string::npos) {
            st.seq = std::stoll(rest.substr(slash + 1));
            int code = srv.uploadStatus;
            if (code == 200) {
                // Held back until the body is complete; onFrame then delivers the packet and
                // answers.
                st.status = 200;
                return;
            }
            // Reset once answered, as servers do whose handler ends without
            // reading the body.
            st.resetAfterAnswer = true;
            // st.status stays 0, so onFrame neither delivers this body nor answers a second time.
            respond(id, st, code, false);
            return;
        }
        if (st.seen.method == "GET") {
            st.out = st.session->down;
            return respond(id, st, 200, true);
        }
        // A POST with a session but no number feeds the session's download directly and gets its
        // 200 when the body ends.
        st.in = st.session->down;
        st.status = 200;
    }

    static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
        auto* c = self(u);
        auto it = c->streams.find(f->hd.stream_id);
        if (it == c->streams.end()) return 0;
        Stream& st = *it->second;
        // The category test keeps trailers from being recorded and routed as a second request.
        if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            c->srv.record(st.seen);
            c->request(f->hd.stream_id, st);
        }
        if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
            (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            // Runs after request(), so a request that ends with its HEADERS frame is handled in
            // the same call. The body enters the session before the 200 is submitted. Numbered
            // uploads have no `in` pipe and so do not end the download.
            if (st.seq >= 0 && st.status == 200) st.session->packet(st.seq, std::move(st.body));
            if (st.in) st.in->end();
            if (st.status) c->respond(f->hd.stream_id, st, st.status, false);
        }
        return 0;
    }

    static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
        auto it = self(u)->streams.find(id);
        if (it == self(u)->streams.end()) return 0;
        Stream& st = *it->second;
        if (st.seq >= 0)
            st.body.insert(st.body.end(), d, d + n);
        else if (st.in)
            st.in->put(d, n);
        return 0;
    }

    static int onSent(nghttp2_session* s, const nghttp2_frame* f, void* u) {
        auto it = self(u)->streams.find(f->hd.stream_id);
        // Waiting until the answer's HEADERS frame has been sent keeps the reset behind it.
        if (f->hd.type == NGHTTP2_HEADERS && it != self(u)->streams.end() &&
            it->second->resetAfterAnswer)
            nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int onClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
        self(u)->streams.erase(id);
        return 0;
    }

    void run() {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBegin);
        nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
        nghttp2_session_callbacks_set_on_frame_send_callback(cb, onSent);
        nghttp2_session_server_new(&s, cb, this);
        // The session keeps its own copy of the callbacks, so the table can go at once.
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
        nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv, 1);
        std::thread writer([this] {
            std::unique_lock l(mu);
            while (!done) {
                // Answers fed from other connections' uploads wake by polling.
                for (auto& [id, st] : streams) {
                    if (!st->deferred) continue;
                    // This lock is released before nghttp2_session_mem_send below, which calls
                    // readOut and takes the same mutex.
                    std::lock_guard pl(st->out->mu);
                    if (!st->out->data.empty() || st->out->ended) {
                        st->deferred = false;
                        nghttp2_session_resume_data(s, id);
                    }
                }
                std::string out;
                for (;;) {
                    const uint8_t* d;
                    ssize_t n = nghttp2_session_mem_send(s, &d);
                    if (n <= 0) break;
                    // Copied because nghttp2's buffer is valid only until the next send call.
                    out.append((const char*)d, static_cast<size_t>(n));
                }
                if (!out.empty()) {
                    // Writing without the lock lets the serving thread go on feeding received
                    // bytes while the write blocks.
                    l.unlock();
                    bool ok = !!conn.write(out);
                    l.lock();
                    if (!ok) break;
                    continue;
                }
                // Received bytes on this connection notify cv, but uploads on others do not; the 2
                // ms limit bounds how long those wait.
                cv.wait_for(l, std::chrono::milliseconds(2));
            }
            done = true;
            // Meant to end a read in progress on the serving thread when a failed write stops the
            // writer.
            conn.interrupt();
        });
        uint8_t buf[65536];
        for (;;) {
            auto n = conn.read(buf);
            std::lock_guard l(mu);
            // Feeding nghttp2 needs the lock, while the read above runs without it so that the
            // writer can work.
            if (!n || done || nghttp2_session_mem_recv(s, buf, *n) < 0) break;
            cv.notify_all();
        }
        {
            std::lock_guard l(mu);
            done = true;
            cv.notify_all();
        }
        // The writer uses both the session and the streams, so it must finish before either is
        // freed.
        writer.join();
        streams.clear();
        nghttp2_session_del(s);
    }
};

void H2Server::serve(net::Conn& conn) {
    {
        std::lock_guard l(mu_);
        // Registered before run() and removed after it under the same mutex, so dropAll finds only
        // connections whose serve call has not returned.
        serving_.push_back(&conn);
    }
    ServerConn c{*this, conn, connections_++};
    c.run();
    std::lock_guard l(mu_);
    std::erase(serving_, &conn);
}

std::shared_ptr<H2Server::Session> H2Server::session(const std::string& id) {
    std::lock_guard l(mu_);
    auto& s = sessions_[id];
    // Whichever request names the id first creates the session, so a GET may come before its
    // upload.
    if (!s) s = std::make_shared<Session>();
    return s;
}

void H2Server::record(const Seen& s) {
    std::lock_guard l(mu_);
    seen_.push_back(s);
}

void H2Server::dropAll() {
    std::lock_guard l(mu_);
    for (auto* c : serving_) c->interrupt();
}

std::vector<Seen> H2Server::seen() const {
    std::lock_guard l(mu_);
    return seen_;
}

}  // namespace ovrin::proxy::xhttp::testing
