// TCP streams over non-blocking Winsock sockets. Each direction carries a
// loopback UDP socket that interrupt() makes readable for good (a datagram to
// itself), so a blocked select always wakes, as the eventfds do on Linux, and
// that a new deadline pokes while a call waits, so it takes effect at once.
// The socket headers come first: Winsock must precede windows.h.
#include <atomic>
#include <cstring>

#include "net/conn.hpp"
#include "net/errors.hpp"
#include "net/listener.hpp"
#include "net/sockets.hpp"

namespace ovrin::net {

using base::Result;
using base::Status;

using detail::fromSockaddr;
using detail::toSockaddr;

namespace {

// Runs WSAStartup once per process, even with concurrent first calls, and remembers the result, so
// a failure is not retried. It has to come before the other socket calls, which is why dial and
// listen both start with it.
bool startWinsock() {
    static const bool ok = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    return ok;
}

// 0 is reserved for no deadline; other values are turned back into a time point in await.
int64_t toNanos(std::optional<base::SteadyTime> t) {
    return t ? t->time_since_epoch().count() : 0;
}

// A non-blocking UDP socket on 127.0.0.1 that can make itself readable.
SOCKET wakeSocket() {
    // select on Windows accepts only sockets, so the wake has to be one too.
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return s;
    u_long on = 1;
    // Non-blocking, so that the loop in await that empties the socket ends when no datagram is
    // left.
    ioctlsocket(s, FIONBIO, &on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // The order matters: bind with port 0 lets the system choose a port, getsockname writes it
    // into a, and connect then aims the socket at its own address. After that a plain send comes
    // back to the same socket, and datagrams from other addresses are not delivered to it.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

enum class Ready { Read, Write };

// Owns the stream socket and the two wake sockets. Reads and writes try the call first and go to
// await only on WSAEWOULDBLOCK. The directions share nothing but the stream socket and the
// interrupted flag, so one reader and one writer can run at the same time.
class TcpConn final : public Conn {
  public:
    TcpConn(SOCKET s, SOCKET readWake, SOCKET writeWake)
        : s_(s), read_{readWake}, write_{writeWake} {}
    ~TcpConn() override {
        closesocket(s_);
        closesocket(read_.wake);
        closesocket(write_.wake);
    }

    Result<size_t> read(std::span<uint8_t> buf) override {
        // A zero-length recv could return 0, which below means the end of the stream.
        if (buf.empty()) return 0;
        for (;;) {
            if (interrupted_) return base::fail(base::kCanceled);
            // recv takes an int length, so a request is capped at 1 GiB (1 << 30). A larger buffer
            // is simply filled in part, which callers must expect of any read.
            int n = recv(s_, reinterpret_cast<char*>(buf.data()),
                         static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)), 0);
            if (n > 0) return static_cast<size_t>(n);
            if (n == 0) return base::fail(base::kEndOfStream);
            int e = WSAGetLastError();
            if (e != WSAEWOULDBLOCK) return base::failSystem("read", e);
            if (auto st = await(Ready::Read, read_); !st) return base::fail(st.error());
        }
    }

    // Loops until the whole span has been accepted. The 1 GiB cap per send only adds passes: 3 GiB
    // takes at least three. On an error or a timeout, part of the data may already have been sent.
    Status write(std::span<const uint8_t> data) override {
        while (!data.empty()) {
            if (interrupted_) return base::fail(base::kCanceled);
            int n = send(s_, reinterpret_cast<const char*>(data.data()),
                         static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
            if (n > 0) {
                data = data.subspan(static_cast<size_t>(n));
                continue;
            }
            int e = WSAGetLastError();
            // The error code means something only when send failed, hence the test of n beside it.
            if (n < 0 && e != WSAEWOULDBLOCK) return base::failSystem("write", e);
            if (auto st = await(Ready::Write, write_); !st) return st;
        }
        return {};
    }

    // Ends only the sending direction; data from the peer can still be read.
    Status closeWrite() override {
        if (shutdown(s_, SD_SEND) != 0) return base::failSystem("shutdown", WSAGetLastError());
        return {};
    }

    // The sockets stay open until destruction, so an operation still running
    // on another thread never touches a handle the process has reused.
    void close() override {
        // Interrupt first: a call that the shutdown wakes then finds the flag set and reports
        // kCanceled.
        interrupt();
        shutdown(s_, SD_BOTH);
    }

    void interrupt() override {
        // Only the first call sends the datagrams. The flag is never lowered again, and it is up
        // before the pokes, so a woken await sees it.
        if (interrupted_.exchange(true)) return;
        poke(read_.wake);
        poke(write_.wake);
    }

    void setReadDeadline(std::optional<base::SteadyTime> t) override { set(read_, t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override { set(write_, t); }

    std::optional<base::AddrPort> localAddr() const override {
        sockaddr_storage ss{};
        int n = sizeof ss;
        if (getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return std::nullopt;
        return fromSockaddr(ss);
    }
    std::optional<base::AddrPort> remoteAddr() const override {
        sockaddr_storage ss{};
        int n = sizeof ss;
        if (getpeername(s_, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return std::nullopt;
        return fromSockaddr(ss);
    }
    Handle handle() const override { return static_cast<Handle>(s_); }

    // One direction: its deadline, whether a call waits on it, and its wake.
    struct Side {
        SOCKET wake;
        std::atomic<int64_t> deadline{0};
        std::atomic<bool> waiting{false};
    };

    // Waits until the socket is ready, the deadline passes or the connection
    // is interrupted. select, not WSAPoll: older Windows 10 builds never report
    // a failed connect through WSAPoll; select reports it as an exception.
    Status await(Ready want, Side& side) {
        // Set before the deadline is read: a setter that misses the flag
        // stored its deadline before, and this wait sees it.
        side.waiting = true;
        // Lowers the flag on each way out of the function, so that setters do not send datagrams
        // nobody waits for.
        struct Clear {
            Side& s;
            ~Clear() { s.waiting = false; }
        } clear{side};
        for (;;) {
            timeval tv{};
            timeval* tvp = nullptr;
            if (int64_t dl = side.deadline.load(); dl != 0) {
                auto left = base::SteadyTime(base::Duration(dl)) - base::SteadyClock::now();
                if (left <= base::Duration::zero()) return base::fail(kIOTimeout);
                auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
                // Capped at 2^40 microseconds, about 12.7 days, so that the seconds fit the 32-bit
                // long of timeval. A deadline further off still holds, because the loop computes
                // the rest again after each timeout.
                us = std::min<int64_t>(us, int64_t(1) << 40);
                // For example, 2.5 s left is 2500000 us, which splits into 2 s and 500000 us.
                tv.tv_sec = static_cast<long>(us / 1000000);
                tv.tv_usec = static_cast<long>(us % 1000000);
                tvp = &tv;
            }
            // select overwrites its sets with the results, so they are built afresh on each pass.
            fd_set rd, wr, ex;
            FD_ZERO(&rd);
            FD_ZERO(&wr);
            FD_ZERO(&ex);
            FD_SET(side.wake, &rd);
            if (want == Ready::Read) {
                FD_SET(s_, &rd);
            } else {
                FD_SET(s_, &wr);
                // A failed connect shows up in this set and not among the writable sockets;
                // without it dial would wait until its deadline.
                FD_SET(s_, &ex);
            }
            // Winsock ignores the first argument. A null tvp waits without limit; a timeout
            // returns 0 and the next pass turns it into kIOTimeout.
            int r = select(0, &rd, &wr, &ex, tvp);
            if (r == SOCKET_ERROR) return base::failSystem("select", WSAGetLastError());
            // A poke for a new deadline is taken away; an interruption stays
            // in the flag, which is read after.
            if (r > 0 && FD_ISSET(side.wake, &rd)) {
                char b[16];
                // Each poke is a datagram of its own, so several can be queued. One left behind
                // would make the next select return at once.
                while (recv(side.wake, b, sizeof b, 0) > 0) {
                }
            }
            if (interrupted_) return base::fail(base::kCanceled);
            // Comes after the interruption test, so cancellation wins when both happen together.
            if (r > 0 && (FD_ISSET(s_, &rd) || FD_ISSET(s_, &wr) || FD_ISSET(s_, &ex))) return {};
        }
    }

    // For a connect in progress: writable, under the write deadline.
    Status awaitWritable() { return await(Ready::Write, write_); }

  private:
    static void poke(SOCKET wake) {
        char one = 1;
        send(wake, &one, 1, 0);
    }
    void set(Side& side, std::optional<base::SteadyTime> t) {
        // The deadline is stored before the flag is read, the reverse of await, so at least one
        // side notices the other. A poke that arrives after the wait has ended is emptied by a
        // later await.
        side.deadline = toNanos(t);
        if (side.waiting) poke(side.wake);
    }

    SOCKET s_;
    Side read_, write_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

Result<ConnPtr> Dialer::dial(const base::Context& ctx, const base::AddrPort& to) const {
    std::string what = "dial tcp " + to.toString();
    if (!to.valid()) return base::fail(what + ": invalid address");
    if (auto e = ctx.err()) return base::failWrap(what, *e);
    if (!startWinsock()) return base::failSystem(what + ": WSAStartup", WSAGetLastError());
    // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket, as SOCK_CLOEXEC
    // does on Linux; plain socket() has no argument for it.
    SOCKET s = WSASocketW(to.addr().is4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr,
                          0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return base::failSystem(what + ": socket", WSAGetLastError());
    SOCKET readWake = wakeSocket();
    // Not tried when the first one failed, so the single test below covers both.
    SOCKET writeWake = readWake == INVALID_SOCKET ? INVALID_SOCKET : wakeSocket();
    if (writeWake == INVALID_SOCKET) {
        int e = WSAGetLastError();
        if (readWake != INVALID_SOCKET) closesocket(readWake);
        closesocket(s);
        return base::failSystem(what + ": wake socket", e);
    }
    // conn now owns all three sockets and closes them on the returns below.
    auto conn = std::make_unique<TcpConn>(s, readWake, writeWake);
    u_long on = 1;
    // Must precede connect, which would otherwise block here, out of reach of the deadline and the
    // context.
    ioctlsocket(s, FIONBIO, &on);
    BOOL nodelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay),
               sizeof nodelay);
    if (Control) {
        if (auto st = Control(static_cast<Handle>(s), to); !st)
            return base::failWrap(what, st.error());
    }

    std::optional<base::SteadyTime> deadline = ctx.deadline();
    // Takes the nearer of the two limits: with 10 s left in the context and a ConnectTimeout of 4
    // s, the attempt gets 4 s. Zero or less leaves the context's deadline alone.
    if (ConnectTimeout > base::Duration::zero()) {
        auto t = base::SteadyClock::now() + ConnectTimeout;
        if (!deadline || t < *deadline) deadline = t;
    }
    auto reg = interruptOnDone(ctx, *conn);
    sockaddr_storage ss;
    int len = toSockaddr(to, ss);
    if (connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int e = WSAGetLastError();
        // WSAEWOULDBLOCK is the normal answer of a non-blocking connect: the attempt goes on in
        // the background.
        if (e != WSAEWOULDBLOCK) return base::failSystem(what + ": connect", e);
        conn->setWriteDeadline(deadline);
        if (auto st = conn->awaitWritable(); !st)
            return base::failWrap(what, contextError(ctx, st.error()));
        // Removed so that the caller's later writes do not run into the connect limit.
        conn->setWriteDeadline(std::nullopt);
        int err = 0;
        int elen = sizeof err;
        // await returns for a failed attempt as well as a successful one; SO_ERROR tells them
        // apart, with 0 for connected.
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen);
        if (err != 0) return base::failSystem(what + ": connect", static_cast<unsigned long>(err));
    }
    return ConnPtr(std::move(conn));
}

Result<std::unique_ptr<Listener>> Listener::listen(const base::AddrPort& at) {
    std::string what = "listen tcp " + at.toString();
    if (!at.valid()) return base::fail(what + ": invalid address");
    if (!startWinsock()) return base::failSystem(what + ": WSAStartup", WSAGetLastError());
    SOCKET s = WSASocketW(at.addr().is4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr,
                          0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return base::failSystem(what + ": socket", WSAGetLastError());
    // Exclusive: on Windows SO_REUSEADDR would let another socket take the port.
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    sockaddr_storage ss;
    int len = toSockaddr(at, ss);
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 128) != 0) {
        int e = WSAGetLastError();
        closesocket(s);
        return base::failSystem(what, e);
    }
    int n = sizeof ss;
    // Picks up the port the system chose when the caller asked for port 0.
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &n);
    SOCKET wake = wakeSocket();
    if (wake == INVALID_SOCKET) {
        int e = WSAGetLastError();
        closesocket(s);
        return base::failSystem(what + ": wake socket", e);
    }
    return std::unique_ptr<Listener>(
        new Listener(static_cast<Handle>(s), static_cast<Handle>(wake), *fromSockaddr(ss)));
}

Listener::~Listener() {
    closesocket(static_cast<SOCKET>(fd_));
    closesocket(static_cast<SOCKET>(wake_));
}

// Waits for a connection and wraps it with two wake sockets of its own. The listener's wake socket
// is not emptied here, so the one datagram from close() ends the waits of all threads in accept.
Result<ConnPtr> Listener::accept() {
    auto s = static_cast<SOCKET>(fd_), w = static_cast<SOCKET>(wake_);
    for (;;) {
        if (closed_) return base::fail(base::kCanceled);
        SOCKET c = ::accept(s, nullptr, nullptr);
        if (c != INVALID_SOCKET) {
            SOCKET readWake = wakeSocket();
            SOCKET writeWake = readWake == INVALID_SOCKET ? INVALID_SOCKET : wakeSocket();
            if (writeWake == INVALID_SOCKET) {
                int e = WSAGetLastError();
                if (readWake != INVALID_SOCKET) closesocket(readWake);
                closesocket(c);
                return base::failSystem("accept: wake socket", e);
            }
            // Accepted sockets take the listener's non-blocking mode; set anyway.
            u_long on = 1;
            ioctlsocket(c, FIONBIO, &on);
            BOOL nodelay = TRUE;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay),
                       sizeof nodelay);
            return ConnPtr(std::make_unique<TcpConn>(c, readWake, writeWake));
        }
        int e = WSAGetLastError();
        // WSAECONNRESET means that a pending connection was reset before it was taken; the
        // listener itself still works.
        if (e == WSAECONNRESET || e == WSAEINTR) continue;
        bool pause = e == WSAEMFILE || e == WSAENOBUFS;
        if (e != WSAEWOULDBLOCK && !pause) return base::failSystem("accept", e);
        // Out of sockets or buffers: wait a moment rather than spin.
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(w, &rd);
        // Left out during a pause: the connection still pending would make select return at once,
        // and the loop would spin.
        if (!pause) FD_SET(s, &rd);
        // 100000 microseconds, a tenth of a second, used only for the pause. The normal wait has
        // no limit and relies on the wake socket to end it.
        timeval tv{0, 100000};
        if (select(0, &rd, nullptr, nullptr, pause ? &tv : nullptr) == SOCKET_ERROR)
            return base::failSystem("select", WSAGetLastError());
    }
}

// Raises the flag before the datagram, so the woken accept() finds it at the top of its loop. The
// sockets stay open until the destructor, which must not run while accept() is still in progress.
void Listener::close() {
    if (closed_.exchange(true)) return;
    char one = 1;
    send(static_cast<SOCKET>(wake_), &one, 1, 0);
}

}  // namespace ovrin::net
