// The driver: runs the sans-IO Core on a device. One mutex serialises the
// core; packets the core emits are copied to an outbox under it and written
// to the device after it is released, in order, by whichever thread gets
// there first. Connection events become condition-variable wake-ups.
#include "stack/stack.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/sync.hpp"
#include "stack/core.hpp"

namespace ovrin::stack {

std::string Destination::toString() const {
    return std::string(network == Network::Tcp ? "tcp:" : "udp:") + address.toString();
}

namespace {

using Clock = std::chrono::steady_clock;
// How long a worker waits for another connection before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
using ovrin::tun::Severity;

class TcpEndpoint;
class UdpEndpoint;

// State used jointly by StackImpl, its threads and the endpoints. It is held by shared_ptr because
// an endpoint kept by a handler can outlive StackImpl. outMu may be taken while mu is held, not
// the other way round, and tasksMu is not taken under mu.
struct Shared : Sink, Events, std::enable_shared_from_this<Shared> {
    // The core receives this object as its sink and events while the members declared after it are
    // not yet built, so it must not call back from its constructor. The device and the handler are
    // not owned and must outlive this object.
    Shared(ovrin::tun::Tun& t, ConnectionHandler* h, const Options& o)
        : path(t.Path()),
          handler(h),
          verify(o.verify),
          core(coreOptions(o, h), *this, *this, Clock::now()) {
        // Large packets out from the start: a download's peer sends only
        // acknowledgements, which never show that the path takes them.
        if (path.writesLarge()) {
            large = true;
            core.allowLarge(ovrin::tun::kMaxPacket);
        }
    }

    static Core::Options coreOptions(const Options& o, ConnectionHandler* h) {
        Core::Options c;
        c.debug = [](const std::string& m) { ovrin::tun::log(Severity::Debug, m); };
        c.mtu = o.mtu;
        c.verify = o.verify;
        c.refuseIPv6 = o.refuseIPv6;
        // worker() calls the handler without testing it for null, so the core must report no
        // connections when this is false.
        c.handler = h != nullptr;
        for (const auto& a : o.addresses) c.addresses.push_back(IP::fromAddr(a));
        return c;
    }

    // Sink: called under mu.
    void send(std::span<const uint8_t> head, const Payload& payload, uint16_t gsoSize) override {
        // head and the payload parts are views that the caller owns, so their bytes are joined
        // here into a buffer that can outlive the call. A buffer taken from spare keeps its
        // capacity, which saves an allocation when the packet fits.
        base::Lock l(outMu);
        Out out;
        out.gsoSize = gsoSize;
        auto& buf = out.bytes;
        if (!spare.empty()) {
            buf = std::move(spare.back());
            spare.pop_back();
        }
        // Appended, not resized: a recycled buffer is not zeroed first.
        buf.clear();
        buf.reserve(head.size() + payload.size);
        buf.insert(buf.end(), head.begin(), head.end());
        for (uint8_t i = 0; i < payload.n; i++)
            buf.insert(buf.end(), payload.part[i].begin(), payload.part[i].end());
        outbox.push_back(std::move(out));
    }

    // Writes the outbox to the device in one batch, where consecutive
    // segments of a flow may leave as one large packet; called without mu.
    void flush() {
        base::UniqueLock l(outMu);
        // The thread already flushing looks at outbox again under outMu before it clears the flag,
        // so packets queued before this return are still written. Having one writer at a time is
        // also what keeps them in order.
        if (flushing) return;
        flushing = true;
        while (!outbox.empty()) {
            // writing is empty here, so the swap leaves an empty outbox for packets sent while the
            // lock is released. The entries of batch point into the buffers in writing, which
            // therefore stay untouched until the device write returns.
            writing.swap(outbox);
            l.unlock();
            batch.clear();
            for (auto& o : writing) batch.push_back(packet(o));
            (void)path.write(0, batch);
            l.lock();
            // Keeps at most 1024 buffers for send() to use again; the clear below frees the
            // others.
            for (auto& o : writing)
                if (spare.size() < 1024) spare.push_back(std::move(o.bytes));
            writing.clear();
        }
        flushing = false;
    }

    // Events: called by the core, under mu.
    void tcpAccepted(Tcb& c) OVRIN_REQUIRES(mu) override;
    void tcpReadable(Tcb& c) OVRIN_REQUIRES(mu) override;
    void tcpWritable(Tcb& c) OVRIN_REQUIRES(mu) override;
    void udpFlow(UdpFlow& f) OVRIN_REQUIRES(mu) override;
    void udpReadable(UdpFlow& f) OVRIN_REQUIRES(mu) override;
    void socketReadable(Socket& s) OVRIN_REQUIRES(mu) override;

    // Ends a locked region: wakes the timer task when the core armed a timer
    // while it slept without one.
    void kick() OVRIN_REQUIRES(mu) {
        // No wake-up is spent while the timer thread is working or sleeping towards a deadline,
        // since it asks for the next one itself when it comes round.
        if (timerIdle && core.nextDeadline()) timerCv.notify_one();
    }

    // Starts the handler tasks for connections accepted meanwhile; without mu.
    void startHandlers(std::vector<std::pair<Connection, Destination>>& ready)
        OVRIN_EXCLUDES(mu, tasksMu);
    void launcher() OVRIN_EXCLUDES(tasksMu);
    void worker() OVRIN_EXCLUDES(tasksMu);

    // Refers to a path that belongs to the device, so the device must stay alive while any thread
    // or endpoint can still flush.
    ovrin::tun::DataPath& path;
    ConnectionHandler* handler;
    bool verify;
    base::Mutex mu;
    // Set once and not cleared, so allowLarge is called a single time, either at construction or
    // at the first large packet read.
    bool large OVRIN_GUARDED_BY(mu) = false;  // the core sends large packets
    Core core OVRIN_GUARDED_BY(mu);
    // Filled by tcpAccepted and udpFlow while the core takes input, then swapped out by the thread
    // that fed it. An endpoint's destructor locks mu, so these must not be dropped while mu is
    // held.
    std::vector<std::pair<Connection, Destination>> accepted OVRIN_GUARDED_BY(mu);

    base::Mutex outMu;
    struct Out {
        std::vector<uint8_t> bytes;
        uint16_t gsoSize = 0;
    };
    // A large TCP packet leaves with the metadata the data path cuts it by.
    static ovrin::tun::Packet packet(Out& o) {
        ovrin::tun::Packet p{o.bytes.data(), o.bytes.size(), 0, o.bytes.size(), {}};
        if (o.gsoSize) {
            bool v6 = (o.bytes[0] >> 4) == 6;
            uint16_t ip = v6 ? uint16_t(kIp6Header) : uint16_t((o.bytes[0] & 15) * 4);
            p.gso.kind = v6 ? ovrin::tun::Gso::Kind::Tcp6 : ovrin::tun::Gso::Kind::Tcp4;
            // The header length covers the IP and TCP headers. For IPv4 a first byte of 0x45 gives
            // ip = 5 * 4 = 20, and a data offset byte of 0x80 adds 8 * 4 = 32, so hdrLen is 52.
            // For IPv6 the TCP header is taken to follow the fixed header directly.
            p.gso.hdrLen = uint16_t(ip + (o.bytes[ip + kTcpDataOffset] >> 4) * 4);
            p.gso.segSize = o.gsoSize;
            p.gso.needsCsum = true;
            // The checksum range begins at the TCP header, and csumOffset counts from there, not
            // from the start of the packet.
            p.gso.csumStart = ip;
            p.gso.csumOffset = kTcpChecksum;
        }
        return p;
    }
    std::vector<Out> outbox OVRIN_GUARDED_BY(outMu);
    std::vector<std::vector<uint8_t>> spare OVRIN_GUARDED_BY(outMu);
    bool flushing OVRIN_GUARDED_BY(outMu) = false;
    // Used by the one flushing thread, outside outMu.
    std::vector<Out> writing;
    std::vector<ovrin::tun::Packet> batch;

    std::condition_variable timerCv;  // on mu
    bool timerIdle OVRIN_GUARDED_BY(mu) = false;
    bool stopping OVRIN_GUARDED_BY(mu) = false;

    base::Mutex tasksMu;
    std::deque<std::pair<Connection, Destination>> launch OVRIN_GUARDED_BY(tasksMu);
    bool launchStop OVRIN_GUARDED_BY(tasksMu) = false;
    std::condition_variable tasksCv, workCv, launcherCv;  // on tasksMu
    // Connections queued or being handled.
    size_t tasks OVRIN_GUARDED_BY(tasksMu) = 0;
    // Counts every worker from just before its thread is made until it leaves. idle are those
    // waiting for a connection, and starting those whose thread has been requested but has not yet
    // run.
    size_t workers OVRIN_GUARDED_BY(tasksMu) = 0;
    size_t idle OVRIN_GUARDED_BY(tasksMu) = 0;
    size_t starting OVRIN_GUARDED_BY(tasksMu) = 0;
};

// One wait on cv under l, until woken or the deadline. The callers loop and
// test their conditions again, with the lock held.
void waitOnce(std::condition_variable& cv, base::UniqueLock& l,
              const std::optional<base::SteadyTime>& deadline) {
    if (deadline) {
        l.waitUntil(cv, *deadline);
    } else {
        l.wait(cv);
    }
}

// The handler's side of one Tcb. Calls into the core run under s_->mu, and blocked callers sleep
// on the two condition variables until an event, a deadline change or a close wakes them. Methods
// that can emit packets release mu before they flush.
class TcpEndpoint final : public TcpConn {
  public:
    TcpEndpoint(std::shared_ptr<Shared> s, Tcb& c)
        : s_(std::move(s)), c_(&c), local_(c.flow.dst.addrPort()), remote_(c.flow.src.addrPort()) {
        // The core's events find the endpoint through this plain pointer. Both places that build
        // an endpoint hold mu, so no event can arrive halfway through.
        c.user = this;
    }
    ~TcpEndpoint() override {
        // Does nothing if the connection was closed or reset before. close() takes and releases mu
        // itself, so the lock for tcpRelease comes after it; c_ must not be used once released.
        close();
        base::Lock l(s_->mu);
        s_->core.tcpRelease(*c_);
    }

    base::Result<size_t> read(std::span<uint8_t> buf) override {
        if (buf.empty()) return 0;
        base::UniqueLock l(s_->mu);
        for (;;) {
            // The order of the tests decides what a reader sees. Buffered bytes come before the
            // FIN, the connection's error and the deadline, so received data is still delivered
            // after any of these. A local close or an interrupt comes first and hides what is
            // buffered.
            if (closed_) return base::fail(kClosedPipe);
            if (interrupted_) return base::fail(base::kCanceled);
            if (c_->rcvLen > 0) {
                size_t n = s_->core.tcpRead(*c_, buf, Clock::now());
                s_->kick();
                l.unlock();
                // Sends whatever the core emitted while the bytes were taken out, with mu already
                // released.
                s_->flush();
                return n;
            }
            if (c_->rcvFin) return base::fail(base::kEndOfStream);
            if (c_->dead()) return base::fail(*c_->err);
            if (readDeadline_ && Clock::now() >= *readDeadline_) return base::fail(net::kIOTimeout);
            waitOnce(readable_, l, readDeadline_);
        }
    }

    // Returns success once the core has taken all of data, which does not mean that the peer has
    // it. With 100 bytes and room for 60, the first round hands over 60, waits for room, then
    // offers the remaining 40. An error does not tell how much was taken before it.
    base::Status write(std::span<const uint8_t> data) override {
        base::UniqueLock l(s_->mu);
        for (;;) {
            if (closed_ || c_->dead() || c_->finQueued) return base::fail(kClosedPipe);
            if (interrupted_) return base::fail(base::kCanceled);
            size_t n = s_->core.tcpWrite(*c_, data, Clock::now());
            data = data.subspan(n);
            s_->kick();
            l.unlock();
            s_->flush();
            if (data.empty()) return {};
            l.lock();
            // Tested after an attempt, so even a write that starts past its deadline hands over
            // what fits at once.
            if (writeDeadline_ && Clock::now() >= *writeDeadline_)
                return base::fail(net::kIOTimeout);
            // Counts writers that still hold untaken data, so that close() can tell the core
            // whether it cuts a write short.
            writers_++;
            while (!closed_ && !interrupted_ && !c_->dead() && s_->core.tcpRoom(*c_) == 0 &&
                   !(writeDeadline_ && Clock::now() >= *writeDeadline_)) {
                // The wait releases mu, and setWriteDeadline may change the member meanwhile. The
                // copy shows whether it did; if so, the outer loop tries the write again and
                // judges it by the new deadline.
                auto d = writeDeadline_;
                waitOnce(writable_, l, d);
                if (writeDeadline_ != d) break;
            }
            writers_--;
        }
    }

    base::Status closeWrite() override {
        base::UniqueLock l(s_->mu);
        if (closed_ || c_->dead()) return base::fail(kClosedPipe);
        // Only the sending side ends: closed_ stays false, so reads go on, while write() refuses
        // once finQueued is set.
        s_->core.tcpShutdown(*c_, Clock::now());
        s_->kick();
        l.unlock();
        s_->flush();
        return {};
    }

    void close() override {
        base::UniqueLock l(s_->mu);
        // Makes a second close harmless, including the one from the destructor and the one
        // worker() makes after the handler.
        if (closed_) return;
        closed_ = true;
        s_->core.tcpClose(*c_, writers_ > 0, Clock::now());
        s_->kick();
        readable_.notify_all();
        writable_.notify_all();
        l.unlock();
        s_->flush();
    }

    void reset() override {
        base::UniqueLock l(s_->mu);
        // Unlike close(), this does not stop at closed_, so a connection already closed can still
        // be reset. Setting the flag turns a later close() into a no-op.
        closed_ = true;
        s_->core.tcpReset(*c_, Clock::now());
        readable_.notify_all();
        writable_.notify_all();
        l.unlock();
        s_->flush();
    }

    void interrupt() override {
        base::Lock l(s_->mu);
        // Nothing clears this flag, so later reads and writes fail as well. The connection in the
        // core is left as it is.
        interrupted_ = true;
        readable_.notify_all();
        writable_.notify_all();
    }

    void setReadDeadline(std::optional<base::SteadyTime> t) override {
        base::Lock l(s_->mu);
        readDeadline_ = t;
        // Wakes sleeping readers so that they wait again by the new deadline; nullopt lets them
        // wait without one.
        readable_.notify_all();
    }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        base::Lock l(s_->mu);
        writeDeadline_ = t;
        writable_.notify_all();
    }

    std::optional<base::AddrPort> localAddr() const override { return local_; }
    std::optional<base::AddrPort> remoteAddr() const override { return remote_; }

    void wakeReaders() { readable_.notify_all(); }
    void wakeWriters() { writable_.notify_all(); }

    // Waits for a dialled connection's handshake; called once, by DialTCP.
    base::Status established(const base::Context& ctx) {
        std::atomic<bool> done{false};
        // Registered before mu is taken, because the callback locks mu itself. The flag is set
        // under mu, so it cannot slip in between the loop's test and its wait. reg is declared
        // before l, so mu is already released when the registration is destroyed.
        auto reg = ctx.onDone([&] {
            base::Lock l(s_->mu);
            done = true;
            writable_.notify_all();
        });
        base::UniqueLock l(s_->mu);
        while (!c_->established && !c_->dead() && !done) l.wait(writable_);
        // A handshake that completes at the same moment as the cancellation counts as success.
        if (c_->established && !c_->dead()) return {};
        if (!c_->dead()) {
            // Marks the endpoint closed before DialTCP drops it, so that the destructor only has
            // to release the Tcb.
            closed_ = true;
            s_->core.tcpReset(*c_, Clock::now());
            l.unlock();
            s_->flush();
            return base::fail(*ctx.err());
        }
        return base::fail(*c_->err);
    }

  private:
    std::shared_ptr<Shared> s_;
    Tcb* c_;
    base::AddrPort local_, remote_;
    std::condition_variable readable_, writable_;  // on s_->mu
    std::optional<base::SteadyTime> readDeadline_ OVRIN_GUARDED_BY(s_->mu);
    std::optional<base::SteadyTime> writeDeadline_ OVRIN_GUARDED_BY(s_->mu);
    bool closed_ OVRIN_GUARDED_BY(s_->mu) = false;
    bool interrupted_ OVRIN_GUARDED_BY(s_->mu) = false;
    int writers_ OVRIN_GUARDED_BY(s_->mu) = 0;
};

// The handler's side of one UDP flow, built and locked like TcpEndpoint. Reads and writes move
// whole datagrams.
class UdpEndpoint final : public UdpConn {
  public:
    UdpEndpoint(std::shared_ptr<Shared> s, UdpFlow& f)
        : s_(std::move(s)), f_(&f), local_(f.dst.addrPort()), remote_(f.src.addrPort()) {
        f.user = this;
    }
    ~UdpEndpoint() override {
        base::Lock l(s_->mu);
        // Cleared before the release so that udpReadable can no longer reach an object that is
        // going away.
        f_->user = nullptr;
        s_->core.udpRelease(*f_);
    }

    base::Result<Datagram> readFrom(std::span<uint8_t> buf) override {
        base::UniqueLock l(s_->mu);
        for (;;) {
            if (interrupted_) return base::fail(base::kCanceled);
            UdpFlow::Item item;
            // Tried before the closed test, so datagrams queued before the flow closed can still
            // be read.
            if (s_->core.udpPop(*f_, item)) {
                size_t n = item.data.size();
                bool fits = n <= buf.size();
                // A datagram that does not fit is not cut: nothing is copied, its buffer is
                // recycled and it is gone, so the next call returns the one after it. A 1500-byte
                // datagram read into 1000 bytes gives kShortBuffer.
                if (fits) std::memcpy(buf.data(), item.data.data(), n);
                s_->core.udpRecycle(std::move(item.data));
                if (!fits) return base::fail(kShortBuffer);
                return Datagram{n, item.to.addrPort()};
            }
            if (f_->closed) return base::fail(base::kEndOfStream);
            if (deadline_ && Clock::now() >= *deadline_) return base::fail(net::kIOTimeout);
            waitOnce(readable_, l, deadline_);
        }
    }

    base::Status writeTo(std::span<const uint8_t> payload,
                         const std::optional<base::AddrPort>& from) override {
        base::UniqueLock l(s_->mu);
        std::optional<Endpoint> src;
        // Without from, src stays empty and the choice of source is left to udpSend.
        if (from) src = Endpoint{IP::fromAddr(from->addr()), from->port()};
        auto r = s_->core.udpSend(*f_, payload, src);
        l.unlock();
        // Runs before the result is returned, on failure too, so that nothing waits in the outbox.
        s_->flush();
        return r;
    }

    void close() override {
        base::Lock l(s_->mu);
        s_->core.udpClose(*f_);
    }
    void interrupt() override {
        base::Lock l(s_->mu);
        interrupted_ = true;
        readable_.notify_all();
    }
    void setReadDeadline(std::optional<base::SteadyTime> t) override {
        base::Lock l(s_->mu);
        deadline_ = t;
        readable_.notify_all();
    }
    base::AddrPort localAddr() const override { return local_; }
    base::AddrPort remoteAddr() const override { return remote_; }

    void wake() { readable_.notify_all(); }

  private:
    std::shared_ptr<Shared> s_;
    UdpFlow* f_;
    base::AddrPort local_, remote_;
    std::condition_variable readable_;  // on s_->mu
    std::optional<base::SteadyTime> deadline_ OVRIN_GUARDED_BY(s_->mu);
    bool interrupted_ OVRIN_GUARDED_BY(s_->mu) = false;
};

void Shared::tcpAccepted(Tcb& c) {
    // shared_from_this needs an owning shared_ptr, which StackImpl provides through make_shared.
    // The endpoint's constructor does not lock mu, so it may run here, where mu is held.
    auto ep = std::make_shared<TcpEndpoint>(shared_from_this(), c);
    accepted.emplace_back(Connection(std::shared_ptr<TcpConn>(ep)),
                          Destination{Network::Tcp, c.flow.dst.addrPort()});
}
void Shared::tcpReadable(Tcb& c) {
    if (c.user) static_cast<TcpEndpoint*>(c.user)->wakeReaders();
}
void Shared::tcpWritable(Tcb& c) {
    if (c.user) static_cast<TcpEndpoint*>(c.user)->wakeWriters();
}
void Shared::udpFlow(UdpFlow& f) {
    auto ep = std::make_shared<UdpEndpoint>(shared_from_this(), f);
    accepted.emplace_back(Connection(std::shared_ptr<UdpConn>(ep)),
                          Destination{Network::Udp, f.dst.addrPort()});
}
void Shared::udpReadable(UdpFlow& f) {
    if (f.user) static_cast<UdpEndpoint*>(f.user)->wake();
}

// An unconnected UDP socket opened by DialUDP. It shares the locking scheme of the other endpoints
// but names the peer on each datagram.
class SocketEndpoint final : public UdpSocket {
  public:
    SocketEndpoint(std::shared_ptr<Shared> s, Socket& k) : s_(std::move(s)), k_(&k) {
        k.user = this;
    }
    ~SocketEndpoint() override {
        base::Lock l(s_->mu);
        s_->core.socketClose(*k_);
    }

    base::Result<std::pair<size_t, base::AddrPort>> readFrom(std::span<uint8_t> buf) override {
        base::UniqueLock l(s_->mu);
        for (;;) {
            // Tested before the queue, so datagrams still waiting cannot be read after a close,
            // unlike in UdpEndpoint.
            if (closed_ || k_->closed) return base::fail(kClosedPipe);
            Socket::Item item;
            if (s_->core.socketPop(*k_, item)) {
                // A longer datagram is cut and its tail lost: 1500 bytes read into 512 return 512,
                // with no error.
                size_t n = std::min(buf.size(), item.data.size());
                std::memcpy(buf.data(), item.data.data(), n);
                return std::pair{n, item.from.addrPort()};
            }
            if (deadline_ && Clock::now() >= *deadline_) return base::fail(net::kIOTimeout);
            waitOnce(readable_, l, deadline_);
        }
    }
    base::Result<size_t> writeTo(std::span<const uint8_t> payload,
                                 const base::AddrPort& to) override {
        base::UniqueLock l(s_->mu);
        if (closed_) return base::fail(kClosedPipe);
        auto r = s_->core.socketSend(*k_, payload, Endpoint{IP::fromAddr(to.addr()), to.port()});
        l.unlock();
        s_->flush();
        if (!r) return std::unexpected(r.error());
        return payload.size();
    }
    void close() override {
        base::Lock l(s_->mu);
        // Marks the endpoint and wakes its readers. The core's socket is given back in the
        // destructor, so it lasts as long as the last reference.
        closed_ = true;
        readable_.notify_all();
    }
    void setReadDeadline(std::optional<base::SteadyTime> t) override {
        base::Lock l(s_->mu);
        deadline_ = t;
        readable_.notify_all();
    }
    base::AddrPort localAddr() const override { return local_; }

    void wake() { readable_.notify_all(); }
    // Called by DialUDP before the socket is handed out, which is why local_ needs no lock.
    void setLocal(base::AddrPort a) { local_ = std::move(a); }

  private:
    std::shared_ptr<Shared> s_;
    Socket* k_;
    base::AddrPort local_;
    std::condition_variable readable_;  // on s_->mu
    std::optional<base::SteadyTime> deadline_ OVRIN_GUARDED_BY(s_->mu);
    bool closed_ OVRIN_GUARDED_BY(s_->mu) = false;
};

void Shared::socketReadable(Socket& k) {
    if (k.user) static_cast<SocketEndpoint*>(k.user)->wake();
}

// Handler tasks run on worker threads that wait a while for the next
// connection before they end, so that short connections do not each pay for
// a thread. Making a thread can take long on a busy machine: the read task
// only queues connections, and the launcher task makes the workers.
void Shared::startHandlers(std::vector<std::pair<Connection, Destination>>& ready) {
    base::Lock l(tasksMu);
    // Counted while still queued, so Close() also waits for connections that no worker has picked
    // up.
    tasks += ready.size();
    for (auto& r : ready) launch.push_back(std::move(r));
    ready.clear();
    workCv.notify_all();
    launcherCv.notify_one();
}

void Shared::launcher() {
    base::UniqueLock l(tasksMu);
    // Makes a worker only when queued connections outnumber the workers free to take them. With 3
    // queued, 1 idle and 1 starting, one more is made; starting then becomes 2 and 3 <= 3 puts the
    // launcher back to sleep.
    for (;;) {
        while (launch.size() <= idle + starting && !launchStop) l.wait(launcherCv);
        if (launchStop) return;
        starting++;
        workers++;
        l.unlock();
        // Detached, so nobody joins it. The captured self keeps Shared alive until the thread
        // ends, and Close() waits for the workers count instead. The lock is dropped because
        // making the thread can take long.
        std::thread([self = shared_from_this()] { self->worker(); }).detach();
        l.lock();
    }
}

void Shared::worker() {
    base::UniqueLock l(tasksMu);
    starting--;
    for (;;) {
        idle++;
        // The deadline is fixed before the loop, so a worker woken in vain, when another took the
        // connection, does not start its idle time afresh.
        auto until = Clock::now() + kWorkerIdle;
        bool woke = true;
        while (launch.empty() && !launchStop && woke)
            woke = l.waitUntil(workCv, until) == std::cv_status::no_timeout;
        idle--;
        // The queue is looked at before the reason for waking, so a worker whose time ran out
        // still takes a connection that has just arrived.
        if (launch.empty()) {
            if (!woke || launchStop) break;
            continue;
        }
        auto [conn, dst] = std::move(launch.front());
        launch.pop_front();
        l.unlock();
        handler->HandleConnection(conn, dst);
        // Closes the connection even if the handler returned without doing so or kept a copy of
        // it.
        std::visit([](auto& c) { c->close(); }, conn);
        // Drops this reference outside tasksMu and before the task is counted as done. The
        // endpoint's destructor may run here, and it locks mu.
        conn = {};
        l.lock();
        if (--tasks == 0) tasksCv.notify_all();
    }
    if (--workers == 0) tasksCv.notify_all();
}

// Owns the threads around Shared. The launcher starts at construction, so connections that arrive
// through Input() get handlers even before Start().
class StackImpl final : public Stack {
  public:
    StackImpl(ovrin::tun::Tun& tun, ConnectionHandler* handler, const Options& o)
        : s_(std::make_shared<Shared>(tun, handler, o)), addresses_(o.addresses) {
        launcher_ = std::thread([s = s_] { s->launcher(); });
    }
    ~StackImpl() override {
        (void)Close();
        // A reader ends when its path read fails, and Close() does not close the device. The
        // device has to be closed before this point, or the join waits for a read that may not
        // return.
        for (auto& r : readers_) r.join();
    }

    // Shuts down in stages: the core, what it still emitted, the timer, the launcher, then the
    // handlers. It waits until every handler has returned, so a handler must not call it, since it
    // would wait for itself. A second call returns at once.
    base::Status Close() override {
        {
            base::UniqueLock l(s_->mu);
            if (closed_) return {};
            closed_ = true;
            s_->core.close(Clock::now());
            // Set under mu together with closing the core, so the timer thread either sees it
            // before it sleeps or is woken by the notify.
            s_->stopping = true;
            s_->timerCv.notify_all();
        }
        s_->flush();
        // Not joinable if Start() was never called.
        if (timer_.joinable()) timer_.join();
        {
            base::Lock l(s_->tasksMu);
            s_->launchStop = true;
            s_->launcherCv.notify_all();
            s_->workCv.notify_all();
        }
        launcher_.join();
        // The launcher has been joined, so no new worker can appear while the remaining ones are
        // counted down.
        base::UniqueLock l(s_->tasksMu);
        // Connections still queued are closed without a handler: they were
        // reset by now.
        while (!s_->launch.empty()) {
            auto [conn, dst] = std::move(s_->launch.front());
            s_->launch.pop_front();
            l.unlock();
            std::visit([](auto& c) { c->close(); }, conn);
            l.lock();
            s_->tasks--;
        }
        while (s_->tasks != 0 || s_->workers != 0) l.wait(s_->tasksCv);
        return {};
    }

    base::Result<std::shared_ptr<TcpConn>> DialTCP(const base::Context& ctx,
                                                   const base::AddrPort& remote) override {
        // Declared outside the locked block because the endpoint's destructor locks mu: on a
        // failed handshake the last reference goes away when mu is free.
        std::shared_ptr<TcpEndpoint> ep;
        {
            base::Lock l(s_->mu);
            auto c = s_->core.tcpDial(Endpoint{IP::fromAddr(remote.addr()), remote.port()},
                                      Clock::now());
            if (!c) return std::unexpected(c.error());
            ep = std::make_shared<TcpEndpoint>(s_, **c);
            s_->kick();
        }
        // The core's packets for the new connection sit in the outbox until this flush, so it must
        // come before the wait for the handshake.
        s_->flush();
        if (auto r = ep->established(ctx); !r) return std::unexpected(r.error());
        return std::shared_ptr<TcpConn>(ep);
    }

    base::Result<std::shared_ptr<UdpSocket>> DialUDP() override {
        base::Lock l(s_->mu);
        auto k = s_->core.udpOpen();
        if (!k) return std::unexpected(k.error());
        auto ep = std::make_shared<SocketEndpoint>(s_, **k);
        ep->setLocal({addresses_.front(), (*k)->port});
        return std::shared_ptr<UdpSocket>(ep);
    }

    void Input(std::span<const uint8_t> packet) override { input(s_, packet); }

    void Start() override {
        // A second call does nothing, which also protects timer_: assigning over a running
        // std::thread would end the program.
        if (!readers_.empty()) return;
        for (size_t q = 0; q < s_->path.queues(); q++)
            readers_.emplace_back([s = s_, q] { readTask(s, q); });
        timer_ = std::thread([s = s_] { timerTask(s); });
    }

    Counters counters() const override {
        base::Lock l(s_->mu);
        Counters c = s_->core.counters();
        // tcpActive is read from the connection table at the time of the call, under the same lock
        // as the copy, so the two agree.
        c.tcpActive = s_->core.connections();
        return c;
    }

  private:
    // Reads batches from one queue of the data path. Large TCP packets are
    // taken whole (their checksum left to the receiver, which the stack does
    // not check unless verifying).
    static void readTask(std::shared_ptr<Shared> s, size_t q) {
        constexpr size_t kBatch = 16;
        std::vector<uint8_t> bufs(kBatch * ovrin::tun::kMaxPacket);
        std::vector<ovrin::tun::Packet> pkts(kBatch);
        auto mode = s->verify ? ovrin::tun::Large::Split : ovrin::tun::Large::Keep;
        std::vector<std::pair<Connection, Destination>> ready;
        for (;;) {
            // Every descriptor is set up afresh before a read, because the previous one changed
            // offsets, lengths and gso. Each packet has its own kMaxPacket bytes of bufs.
            for (size_t i = 0; i < kBatch; i++)
                pkts[i] = {
                    bufs.data() + i * ovrin::tun::kMaxPacket, ovrin::tun::kMaxPacket, 0, 0, {}};
            auto n = s->path.read(q, pkts, mode);
            if (!n) {
                base::Lock l(s->mu);
                // A failed read after the core was closed is the expected end and is not logged.
                if (!s->core.closed())
                    ovrin::tun::log(
                        Severity::Error,
                        "[tun] failed to read a packet, no more are read: " + n.error().message());
                return;
            }
            {
                base::Lock l(s->mu);
                auto now = Clock::now();
                for (size_t i = 0; i < *n; i++) {
                    // A path that hands over large packets takes them too.
                    if (pkts[i].gso.kind != ovrin::tun::Gso::Kind::None && !s->large) {
                        s->large = true;
                        s->core.allowLarge(ovrin::tun::kMaxPacket);
                    }
                    s->core.input(pkts[i].bytes(), now);
                }
                // ready is empty here, as startHandlers clears it, so the swap also leaves
                // accepted empty. The handlers are started below, once mu is released.
                ready.swap(s->accepted);
                s->kick();
            }
            s->flush();
            if (!ready.empty()) s->startHandlers(ready);
        }
    }

    static void input(std::shared_ptr<Shared> s, std::span<const uint8_t> packet) {
        std::vector<std::pair<Connection, Destination>> ready;
        {
            base::Lock l(s->mu);
            s->core.input(packet, Clock::now());
            ready.swap(s->accepted);
            s->kick();
        }
        s->flush();
        if (!ready.empty()) s->startHandlers(ready);
    }

    static void timerTask(std::shared_ptr<Shared> s) {
        base::UniqueLock l(s->mu);
        while (!s->stopping) {
            // Asked again on each round, since input and calls from handlers can move or remove
            // the deadline while mu is free. Waking early is harmless: the loop goes back to sleep
            // until the time has come.
            auto next = s->core.nextDeadline();
            if (!next) {
                s->timerIdle = true;
                l.wait(s->timerCv);
                s->timerIdle = false;
                continue;
            }
            if (Clock::now() < *next) {
                l.waitUntil(s->timerCv, *next);
                continue;
            }
            s->core.advance(Clock::now());
            l.unlock();
            // advance() may have emitted packets, and mu must be free while they are written. The
            // loop then tests stopping again with the lock held.
            s->flush();
            l.lock();
        }
    }

    std::shared_ptr<Shared> s_;
    std::vector<base::Addr> addresses_;
    std::vector<std::thread> readers_;
    std::thread timer_, launcher_;
    bool closed_ OVRIN_GUARDED_BY(s_->mu) = false;
};

}  // namespace

base::Result<std::unique_ptr<Stack>> NewStack(const base::Context&, ConnectionHandler* handler,
                                              ovrin::tun::Tun& tun, const Options& options) {
    // Both limits are allowed values: 576 and 65535 pass, while 575 and 65536 are refused before
    // any thread is started.
    if (options.mtu < 576 || options.mtu > 65535)
        return base::fail("invalid mtu " + std::to_string(options.mtu));
    return std::unique_ptr<Stack>(std::make_unique<StackImpl>(tun, handler, options));
}

}  // namespace ovrin::stack
