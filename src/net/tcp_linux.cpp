// TCP streams over non-blocking sockets. Each direction has an eventfd that
// interrupt() makes readable for good, so a blocked poll always wakes, and
// that a new deadline pokes while a call waits, so it takes effect at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/conn.hpp"
#include "net/errors.hpp"
#include "net/listener.hpp"
#include "net/sockets.hpp"

namespace ovrin::net {

using base::Error;
using base::Result;
using base::Status;

using detail::fromSockaddr;
using detail::toSockaddr;

namespace {

// No deadline is stored as 0, so that a deadline fits in one atomic integer; await() reads 0 as
// "wait without limit".
int64_t toNanos(std::optional<base::SteadyTime> t) {
    return t ? t->time_since_epoch().count() : 0;
}

// Reads and writes try the socket first and wait in await() only when it would block, so a
// deadline limits waiting and does not hold back data that is already there. One thread may read
// while another writes, as each direction has its own Side; interrupt() and the deadline setters
// may come from further threads and reach a waiting call through atomics and the wake descriptors.
class TcpConn final : public Conn {
  public:
    // Takes ownership of all three descriptors. The socket must be non-blocking, or recv and send
    // would block where no wake can reach them.
    TcpConn(int fd, int readWake, int writeWake) : fd_(fd), read_{readWake}, write_{writeWake} {}
    ~TcpConn() override {
        ::close(fd_);
        ::close(read_.wake);
        ::close(write_.wake);
    }

    Result<size_t> read(std::span<uint8_t> buf) override {
        // An empty buffer would make recv return 0, which is taken for the end of the stream
        // below.
        if (buf.empty()) return 0;
        for (;;) {
            if (interrupted_) return base::fail(base::kCanceled);
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n > 0) return static_cast<size_t>(n);
            if (n == 0) return base::fail(base::kEndOfStream);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return base::failOs("read", errno);
            if (auto st = await(POLLIN, read_); !st) return base::fail(st.error());
        }
    }

    // Returns success only when all the data is handed to the kernel: if send takes 6 of 10 bytes,
    // the loop goes on with the last 4. After an error part of the data may have gone out, and the
    // caller is not told how much.
    Status write(std::span<const uint8_t> data) override {
        while (!data.empty()) {
            if (interrupted_) return base::fail(base::kCanceled);
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that could end the process.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data = data.subspan(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return base::failOs("write", errno);
            if (auto st = await(POLLOUT, write_); !st) return st;
        }
        return {};
    }

    Status closeWrite() override {
        if (::shutdown(fd_, SHUT_WR) != 0) return base::failOs("shutdown", errno);
        return {};
    }

    // The descriptors stay open until destruction, so an operation still
    // running on another thread can never touch a number the process has
    // already handed out again.
    void close() override {
        // The flag goes up before the shutdown, so a call woken from its poll reports kCanceled
        // and not the end of the stream.
        interrupt();
        ::shutdown(fd_, SHUT_RDWR);
    }

    void interrupt() override {
        // The flag is set before the pokes, so whoever is woken by one finds it set. It is never
        // cleared: later reads, and writes with data, fail at once.
        if (interrupted_.exchange(true)) return;
        poke(read_.wake);
        poke(write_.wake);
    }

    void setReadDeadline(std::optional<base::SteadyTime> t) override { set(read_, t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override { set(write_, t); }

    std::optional<base::AddrPort> localAddr() const override {
        sockaddr_storage ss{};
        socklen_t n = sizeof ss;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return std::nullopt;
        return fromSockaddr(ss);
    }
    std::optional<base::AddrPort> remoteAddr() const override {
        sockaddr_storage ss{};
        socklen_t n = sizeof ss;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return std::nullopt;
        return fromSockaddr(ss);
    }
    Handle handle() const override { return fd_; }
    // For a connect in progress: writable, under the write deadline.
    Status awaitWritable() { return await(POLLOUT, write_); }

    // One direction: its deadline, whether a call waits on it, and its wake.
    struct Side {
        int wake;
        std::atomic<int64_t> deadline{0};
        std::atomic<bool> waiting{false};
    };

    // Waits until the socket is ready for `events`, the side's deadline
    // passes or the connection is interrupted.
    Status await(short events, Side& side) {
        // Set before the deadline is read: a setter that misses the flag
        // stored its deadline before, and this wait sees it.
        side.waiting = true;
        // Lowers the flag on every way out. It is a flag and not a count, so each side is meant
        // for one waiting call at a time.
        struct Clear {
            Side& s;
            ~Clear() { s.waiting = false; }
        } clear{side};
        // The deadline is loaded anew in each round, which is how a poke makes a changed one
        // count.
        for (;;) {
            int timeout = -1;
            if (int64_t dl = side.deadline.load(); dl != 0) {
                auto left = base::SteadyTime(base::Duration(dl)) - base::SteadyClock::now();
                if (left <= base::Duration::zero()) return base::fail(kIOTimeout);
                // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the
                // loop would spin until the deadline.
                timeout =
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            pollfd p[2] = {{fd_, events, 0}, {side.wake, POLLIN, 0}};
            int r = ::poll(p, 2, timeout);
            if (r < 0 && errno != EINTR) return base::failOs("poll", errno);
            // A poke for a new deadline is taken away; an interruption stays
            // in the flag, which is read after.
            if (r > 0 && p[1].revents) {
                uint64_t v;
                [[maybe_unused]] auto n = ::read(side.wake, &v, sizeof v);
            }
            if (interrupted_) return base::fail(base::kCanceled);
            // Errors and hang-ups count as ready too; the caller's next recv, send or SO_ERROR
            // query tells what happened.
            if (r > 0 && p[0].revents) return {};
        }
    }

  private:
    // The result can be ignored: a non-blocking eventfd refuses the write only when its counter is
    // full, and then it is readable anyway.
    static void poke(int wake) {
        uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
    }
    // Stores the deadline before testing the flag, the reverse of await(), so either the waiter
    // sees the new value or this call sees the waiter. With nobody waiting no poke is needed.
    void set(Side& side, std::optional<base::SteadyTime> t) {
        side.deadline = toNanos(t);
        if (side.waiting) poke(side.wake);
    }

    int fd_;
    Side read_, write_;
    std::atomic<bool> interrupted_{false};
};

// The two wake descriptors of a connection; false when out of descriptors.
bool wakes(int (&w)[2]) {
    w[0] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    w[1] = w[0] < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w[1] >= 0) return true;
    // Callers report errno after a failure, and close() may change it.
    int e = errno;
    if (w[0] >= 0) ::close(w[0]);
    errno = e;
    return false;
}

}  // namespace

Result<ConnPtr> Dialer::dial(const base::Context& ctx, const base::AddrPort& to) const {
    std::string what = "dial tcp " + to.toString();
    if (!to.valid()) return base::fail(what + ": invalid address");
    if (auto e = ctx.err()) return base::failWrap(what, *e);
    int fd = ::socket(to.addr().is4() ? AF_INET : AF_INET6,
                      SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::failOs(what + ": socket", errno);
    int w[2];
    if (!wakes(w)) {
        int e = errno;
        ::close(fd);
        return base::failOs(what + ": eventfd", e);
    }
    // From here on the connection owns the descriptors, so the returns below need no cleanup.
    auto conn = std::make_unique<TcpConn>(fd, w[0], w[1]);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A kernel without it refuses the name and keeps its default.
    if (!Congestion.empty())
        ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, Congestion.data(),
                     static_cast<socklen_t>(Congestion.size()));
    // Runs before connect, while options that must be in place for the handshake can still be set;
    // a failure ends the dial.
    if (Control) {
        if (auto st = Control(fd, to); !st) return base::failWrap(what, st.error());
    }

    // The earlier limit counts: with 5 s left in the context and a ConnectTimeout of 3 s, the
    // connect gets 3 s. A ConnectTimeout of zero or less adds no limit.
    std::optional<base::SteadyTime> deadline = ctx.deadline();
    if (ConnectTimeout > base::Duration::zero()) {
        auto t = base::SteadyClock::now() + ConnectTimeout;
        if (!deadline || t < *deadline) deadline = t;
    }
    // Declared after conn, so on a failing return it is destroyed first, while the connection
    // still exists.
    auto reg = interruptOnDone(ctx, *conn);
    sockaddr_storage ss;
    socklen_t len = toSockaddr(to, ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) return base::failOs(what + ": connect", errno);
        conn->setWriteDeadline(deadline);
        if (auto st = conn->awaitWritable(); !st)
            return base::failWrap(what, contextError(ctx, st.error()));
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) return base::failOs(what + ": connect", err);
        // The connect limit must not carry over to the caller's writes.
        conn->setWriteDeadline(std::nullopt);
    }
    return ConnPtr(std::move(conn));
}

Result<std::unique_ptr<Listener>> Listener::listen(const base::AddrPort& at) {
    std::string what = "listen tcp " + at.toString();
    if (!at.valid()) return base::fail(what + ": invalid address");
    int fd = ::socket(at.addr().is4() ? AF_INET : AF_INET6,
                      SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::failOs(what + ": socket", errno);
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = toSockaddr(at, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        return base::failOs(what, e);
    }
    // Reads the address back because port 0 in the request lets the kernel choose the port.
    socklen_t n = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int e = errno;
        ::close(fd);
        return base::failOs(what + ": eventfd", e);
    }
    return std::unique_ptr<Listener>(new Listener(fd, wake, *fromSockaddr(ss)));
}

// close() only wakes accept(); the descriptors are released here, so no accept() may still be
// running.
Listener::~Listener() {
    ::close(static_cast<int>(fd_));
    ::close(static_cast<int>(wake_));
}

Result<ConnPtr> Listener::accept() {
    for (;;) {
        if (closed_) return base::fail(base::kCanceled);
        int fd = ::accept4(static_cast<int>(fd_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            int w[2];
            if (!wakes(w)) {
                int e = errno;
                ::close(fd);
                return base::failOs("accept: eventfd", e);
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return ConnPtr(std::make_unique<TcpConn>(fd, w[0], w[1]));
        }
        // A client that gave up before it was accepted is no failure of the listener.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: wait a moment rather than spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Waits on the wake alone: the connection still pending keeps the listening socket
            // readable and would end the poll at once. close() cuts the 100 ms short.
            pollfd p{static_cast<int>(wake_), POLLIN, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (errno != EAGAIN) return base::failOs("accept", errno);
        pollfd p[2] = {{static_cast<int>(fd_), POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::failOs("poll", errno);
    }
}

// The wake is never read back, so it stays readable and ends the poll of every thread in accept(),
// each of which then finds closed_ set.
void Listener::close() {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(static_cast<int>(wake_), &one, sizeof one);
}

}  // namespace ovrin::net
