/*
 * Runs a stream over a non-blocking descriptor. Reads and writes try the system call first and go
 * to await only when it would block, then try again. await takes its limit from the deadline
 * through pollTimeout, worked out afresh on each round.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/stream.hpp"

namespace ovrin::base {

FdStream::FdStream(intptr_t fd) : fd_(fd) {
    int flags = ::fcntl(fd_, F_GETFL);
    // Without O_NONBLOCK a read would block in the kernel, never reach await, and so ignore the
    // deadline.
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Result<std::pair<intptr_t, intptr_t>> socketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return failOs("socketpair", errno);
    return std::pair<intptr_t, intptr_t>{sv[0], sv[1]};
}

FdStream::~FdStream() {
    close();
}

void FdStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close, such as the destructor's, do nothing, and makes later reads and
        // writes fail with EBADF.
        fd_ = -1;
    }
}

Status FdStream::await(short events) {
    for (;;) {
        auto timeout = pollTimeout();
        if (!timeout) return fail(timeout.error());
        pollfd p{static_cast<int>(fd_), events, 0};
        int n = ::poll(&p, 1, *timeout);
        // A hang-up or an error on the descriptor also counts as ready; the retried call then
        // reports it.
        if (n > 0) return {};
        // A timeout (0) or EINTR goes round again, and pollTimeout fails once the deadline has
        // passed.
        if (n < 0 && errno != EINTR) return failOs("poll", errno);
    }
}

Result<size_t> FdStream::read(std::span<uint8_t> buf) {
    if (fd_ < 0) return failOs("read", EBADF);
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) return static_cast<size_t>(n);
        // An empty buf also reads 0 bytes, which must not be taken for the end.
        if (n == 0) return buf.empty() ? Result<size_t>(0) : fail(kEndOfStream);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failOs("read", errno);
        if (auto st = await(POLLIN); !st) return fail(st.error());
    }
}

Status FdStream::write(std::span<const uint8_t> buf) {
    if (fd_ < 0) return failOs("write", EBADF);
    while (!buf.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
        ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
        // send works only on sockets; other descriptors, such as a pipe, fall back to write, whose
        // errno the checks below then see.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, buf.data(), buf.size());
        if (n >= 0) {
            buf = buf.subspan(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failOs("write", errno);
        if (auto st = await(POLLOUT); !st) return st;
    }
    return {};
}

Status FdStream::closeWrite() {
    if (::shutdown(fd_, SHUT_WR) != 0) return failOs("shutdown", errno);
    return {};
}

}  // namespace ovrin::base
