/*
 * Drives the TLS client state machine over a blocking stream. Calls into client_ run under
 * stateMu_ once the handshake is over, while reads and writes on the stream happen with that lock
 * released, so a reader waiting for the peer does not hold up a writer. Outgoing bytes pass from
 * the state machine's output through sending_ to the stream under writeMu_, which is taken before
 * stateMu_ and keeps them in order. Incoming bytes are fed in by read(), which also sends the
 * answers they call for.
 */
#include "tls/conn.hpp"

#include <algorithm>

namespace ovrin::tls {

using base::Result;
using base::Status;

namespace {
constexpr size_t kReadChunk = 64 << 10;
// Large writes are sealed in pieces so the sealed copy stays bounded.
constexpr size_t kWriteChunk = 256 << 10;
}  // namespace

Result<std::unique_ptr<ClientConn>> ClientConn::handshake(const base::Context& ctx,
                                                          net::ConnPtr inner, Config cfg,
                                                          const Prepare& prepare) {
    // From here the connection owns the stream, so each early return below closes it through the
    // destructor.
    std::unique_ptr<ClientConn> c(new ClientConn(std::move(inner), std::move(cfg)));
    // Declared after c, so it is destroyed before the connection and its stream when the handshake
    // fails.
    auto reg = net::interruptOnDone(ctx, *c->inner_);
    if (auto st = c->client_.build(); !st) return base::fail(st.error());
    if (prepare) {
        if (auto st = prepare(c->client_); !st) return base::fail(st.error());
    }
    c->client_.sendHello();
    Bytes buf(kReadChunk);
    for (;;) {
        // Flushing comes before the done check because the feed() that completes the handshake may
        // itself have queued bytes the server still needs.
        if (auto st = c->flush(); !st) return base::fail(net::contextError(ctx, st.error()));
        if (c->client_.handshakeDone()) break;
        auto n = c->inner_->read(buf);
        if (!n) {
            if (n.error().is(base::kEndOfStream))
                return base::fail("tls: connection closed during the handshake");
            return base::fail(net::contextError(ctx, n.error()));
        }
        auto st = c->client_.feed(View(buf.data(), *n));
        if (!st) {
            (void)c->flush();  // the alert, if any
            return base::fail(st.error());
        }
    }
    return c;
}

ClientConn::~ClientConn() {
    inner_->close();
}

Status ClientConn::flushLocked() {
    {
        std::lock_guard lk(stateMu_);
        // Only the swap needs stateMu_; the slow write follows without it. The two buffers trade
        // places, so their capacity is reused.
        sending_.swap(client_.output());
        client_.output().clear();
    }
    if (sending_.empty()) return {};
    auto st = inner_->write(sending_);
    // Cleared after a failed write too, so those bytes are not sent again by a later flush.
    sending_.clear();
    return st;
}

Status ClientConn::flush() {
    std::lock_guard wl(writeMu_);
    return flushLocked();
}

Result<size_t> ClientConn::read(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    std::lock_guard rl(readMu_);
    Bytes& raw = readBuf_;
    for (;;) {
        bool pending;
        {
            std::lock_guard lk(stateMu_);
            // Plaintext is handed out before the end of stream or a failure is reported, so data
            // that arrived ahead of either is not lost.
            if (client_.buffered() > 0) return take(buf);
            if (client_.peerClosed()) return base::fail(base::kEndOfStream);
            if (client_.failure()) return base::fail(*client_.failure());
            // Records taken in and not opened yet come first. They may end
            // the stream (a close_notify behind the last data, whose sender
            // then waits for ours) or ask for an answer (a key update).
            if (client_.bufferedRecords() > 0) {
                auto st = client_.feed({});
                if (!st) return base::fail(st.error());
                if (client_.buffered() > 0) return take(buf);
                if (client_.peerClosed()) return base::fail(base::kEndOfStream);
            }
            pending = !client_.output().empty();
        }
        if (pending) {
            // flush() takes writeMu_ and then stateMu_, so it must wait until the block above has
            // released stateMu_, or the thread would deadlock.
            if (auto f = flush(); !f) return base::fail(f.error());
        }
        if (raw.empty()) raw.resize(kReadChunk);
        auto n = inner_->read(raw);
        if (!n) return base::fail(n.error());
        Status st;
        {
            std::lock_guard lk(stateMu_);
            st = client_.feed(View(raw.data(), *n));
            pending = !client_.output().empty();
        }
        // Reading may have queued records for the peer (a key update, an alert).
        if (pending) {
            // When feed() failed as well, its error is the one reported, not the failure to send
            // the alert.
            if (auto f = flush(); !f && st) return base::fail(f.error());
        }
        if (!st) return base::fail(st.error());
    }
}

size_t ClientConn::take(std::span<uint8_t> buf) {
    size_t n = client_.read(buf);
    // A record that fails to open stays for the next read to report.
    while (readAhead_ && n < buf.size() && client_.bufferedRecords() > 0 &&
           client_.output().empty()) {
        // Stops when a record brings no plaintext. The loop also ends once output is queued, since
        // flushing is impossible under stateMu_.
        if (!client_.feed({}) || client_.buffered() == 0) break;
        n += client_.read(buf.subspan(n));
    }
    return n;
}

Status ClientConn::write(std::span<const uint8_t> data) {
    std::lock_guard wl(writeMu_);
    while (!data.empty()) {
        // A 600 KiB write goes out as 256, 256 and 88 KiB. writeMu_ is held throughout, so another
        // write cannot land between the pieces.
        size_t n = std::min(data.size(), kWriteChunk);
        {
            std::lock_guard lk(stateMu_);
            if (auto st = client_.write(data.first(n)); !st) return st;
        }
        data = data.subspan(n);
        if (auto st = flushLocked(); !st) return st;
    }
    return {};
}

Status ClientConn::keyUpdate(bool requestPeer) {
    std::lock_guard wl(writeMu_);
    {
        std::lock_guard lk(stateMu_);
        if (auto st = client_.keyUpdate(requestPeer); !st) return st;
    }
    return flushLocked();
}

Status ClientConn::closeWrite() {
    std::lock_guard wl(writeMu_);
    {
        std::lock_guard lk(stateMu_);
        client_.closeNotify();
    }
    // close_notify has to reach the stream before its sending direction is shut.
    if (auto st = flushLocked(); !st) return st;
    return inner_->closeWrite();
}

void ClientConn::close() {
    inner_->close();
}

size_t ClientConn::bufferedPlaintext() const {
    std::lock_guard lk(stateMu_);
    return client_.buffered();
}

Bytes ClientConn::takeBuffered() {
    std::lock_guard lk(stateMu_);
    Bytes out(client_.buffered());
    client_.read(out);
    // Undecrypted bytes arrived after the plaintext, so appending them keeps the order of the
    // stream.
    Bytes rest = client_.takeBufferedRecords();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

size_t ClientConn::bufferedRecords() const {
    std::lock_guard lk(stateMu_);
    return client_.bufferedRecords();
}

}  // namespace ovrin::tls
