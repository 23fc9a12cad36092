// FdStream over a Winsock socket: non-blocking, with WSAPoll for deadlines.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/stream.hpp"
#include "base/winsock_windows.hpp"

namespace ovrin::base {

namespace {

// SOCKET is unsigned while the stream interface carries a signed intptr_t, where -1 can stand for
// closed.
SOCKET sock(intptr_t fd) {
    return static_cast<SOCKET>(fd);
}

// Reads the thread's last Winsock error, so it has to follow the failed call directly.
bool wouldBlock() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

}  // namespace

bool startWinsock() {
    // A static initialiser runs once even when threads race here; later calls return the same
    // result, a failure included.
    static const bool ok = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    return ok;
}

FdStream::FdStream(intptr_t fd) : fd_(fd) {
    u_long on = 1;
    // A non-zero argument turns non-blocking mode on, without which recv and send would never hand
    // over to await.
    ioctlsocket(sock(fd_), FIONBIO, &on);
}

FdStream::~FdStream() {
    close();
}

void FdStream::close() {
    if (fd_ >= 0) {
        closesocket(sock(fd_));
        // Lets the destructor run after an explicit close without closing the socket number twice.
        fd_ = -1;
    }
}

Status FdStream::await(short events) {
    for (;;) {
        auto timeout = pollTimeout();
        if (!timeout) return fail(timeout.error());
        WSAPOLLFD p{sock(fd_), events, 0};
        int n = WSAPoll(&p, 1, *timeout);
        // Error and hang-up events count as ready too; the next recv or send tells which it was.
        if (n > 0) return {};
        // A result of 0 is a timeout: the loop asks pollTimeout again, which fails once the
        // deadline is over.
        if (n < 0) return failSystem("poll", WSAGetLastError());
    }
}

Result<size_t> FdStream::read(std::span<uint8_t> buf) {
    if (fd_ < 0) return failSystem("read", WSAENOTSOCK);
    // recv would return 0 for an empty buffer, and that would pass for the end of the stream
    // below.
    if (buf.empty()) return 0;
    for (;;) {
        // recv takes an int length, so one call asks for at most 1 GiB.
        int n = recv(sock(fd_), reinterpret_cast<char*>(buf.data()),
                     static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return fail(kEndOfStream);
        if (!wouldBlock()) return failSystem("read", WSAGetLastError());
        if (auto st = await(POLLRDNORM); !st) return fail(st.error());
    }
}

Status FdStream::write(std::span<const uint8_t> buf) {
    if (fd_ < 0) return failSystem("write", WSAENOTSOCK);
    while (!buf.empty()) {
        int n = send(sock(fd_), reinterpret_cast<const char*>(buf.data()),
                     static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)), 0);
        if (n >= 0) {
            // send may take only part of the data; the loop goes on with what remains.
            buf = buf.subspan(static_cast<size_t>(n));
            continue;
        }
        if (!wouldBlock()) return failSystem("write", WSAGetLastError());
        if (auto st = await(POLLWRNORM); !st) return st;
    }
    return {};
}

Status FdStream::closeWrite() {
    // The peer reads end of stream after the data already sent, while this side can still receive.
    if (shutdown(sock(fd_), SD_SEND) != 0) return failSystem("shutdown", WSAGetLastError());
    return {};
}

// Windows has no socketpair: a loopback listener accepts one connection from
// a socket of ours, then goes.
Result<std::pair<intptr_t, intptr_t>> socketPair() {
    if (!startWinsock()) return failSystem("socketpair: WSAStartup", WSAGetLastError());
    SOCKET lst = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (lst == INVALID_SOCKET) return failSystem("socketpair: socket", WSAGetLastError());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
    // Saves the error before closesocket can overwrite it. c and s start as INVALID_SOCKET, so
    // whichever has not been made yet is skipped.
    auto fails = [&](const char* what) {
        int e = WSAGetLastError();
        if (c != INVALID_SOCKET) closesocket(c);
        if (s != INVALID_SOCKET) closesocket(s);
        closesocket(lst);
        return failSystem(std::string("socketpair: ") + what, e);
    };
    // The port in a is still 0, so the system picks a free one; getsockname then writes it back
    // into a for connect to use.
    if (bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fails("bind");
    if (getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fails("getsockname");
    if (listen(lst, 1) != 0) return fails("listen");
    c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (c == INVALID_SOCKET) return fails("socket");
    // The listener's backlog completes the connection before accept is called, so one thread can
    // do both ends in turn.
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fails("connect");
    s = accept(lst, nullptr, nullptr);
    if (s == INVALID_SOCKET) return fails("accept");
    closesocket(lst);
    // The caller now owns both sockets. They are still blocking; the FdStream constructor changes
    // that.
    return std::pair<intptr_t, intptr_t>{static_cast<intptr_t>(c), static_cast<intptr_t>(s)};
}

}  // namespace ovrin::base
